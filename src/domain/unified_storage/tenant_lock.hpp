// What a method adds to a tenant is written under the tenant's lock (the one VM creation and the
// tenant's deletion take): the deletion marks the tenant's storage under that lock before it
// tears it down, so nothing is added behind its back while the mark stands.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "frame/method_tx.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::domain::unified_storage {

// Takes the tenant's lock for the rest of `tx`, then refuses while the tenant's storage carries
// a teardown mark: TargetError Db "<method>: vdc <id> is being deleted".
Result<void, frame::TxFailure> lock_tenant_for_new_objects(db::Tx& tx, std::int32_t vdc, std::string_view method);

}  // namespace ndd::domain::unified_storage
