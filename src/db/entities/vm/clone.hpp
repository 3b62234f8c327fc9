// A clone's link to the VM it was cloned from (the new row itself is written as a creation's,
// creation.hpp). Each operation is one statement on the caller's handle and logs nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// Sets `cloned_from` of the VM's row.
Result<void, DbError> set_vm_cloned_from(Tx& tx, VmId vm_id, VmId source_id);

// The VM's `cloned_from`; none when the VM is absent or was not cloned.
Result<std::optional<VmId>, DbError> fetch_vm_cloned_from(Tx& tx, VmId vm_id);

}  // namespace ndd::db::entities::vm
