// Removing a VM with everything the database keeps for it, in one transaction.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class PgPool;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

// The statements of the deletion, on the caller's transaction: the VM's addresses in externally
// managed IP pools, its ports and allocations, disk assignments and holds, snapshot records,
// status map and history, console ports, the space its creation held, the VM row, and the
// datasets of its disks, snapshots and root dataset that nothing else still uses. A missing VM
// deletes nothing and succeeds.
Result<void, DbError> delete_vm(Tx& tx, VmId vm_id);

// The same in a transaction of its own; "VM ID=={} has been deleted" is logged after the commit.
boost::asio::awaitable<Result<void, DbError>> delete_vm(PgPool pool, VmId vm_id);

}  // namespace ndd::db::entities::vm
