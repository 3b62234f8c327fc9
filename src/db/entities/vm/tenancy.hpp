// Moving a VM from one vDC to another: which of its networks the target vDC lacks, whether the
// VM may be moved at all in its current state, and the move itself. One statement per operation,
// on the caller's handle; the caller holds the VM's lock in the same transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The ids of the networks the VM's ports are on that `dst_vdc` has not been given, in the order
// the database returns them; a network serving two ports is listed twice. Empty for a VM without
// ports.
Result<std::vector<std::int32_t>, DbError> fetch_vm_networks_absent_in_vdc(Tx& tx, VmId vm_id, std::int32_t dst_vdc);

// True when the VM counts as running: its admin status or its observed status (when it has one)
// is not one of the inactive statuses, or a removal (9) or creation (10) of it is in flight.
// False for a VM that does not exist.
Result<bool, DbError> fetch_vm_counts_as_running(Tx& tx, VmId vm_id);

// Moves the VM to `dst_vdc` while it is still in `src_vdc`; the number of rows changed.
Result<std::uint64_t, DbError> update_vm_vdc(Tx& tx, VmId vm_id, std::int32_t src_vdc, std::int32_t dst_vdc);

}  // namespace ndd::db::entities::vm
