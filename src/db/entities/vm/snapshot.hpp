// Snapshot records of a VM: the snapshot's dataset row (type 2) and assignment, and what the
// snapshot holds: one vm.snap_cfg_holder row per port (with the VM's configuration at the time)
// and one vm.disk_holds row per disk. A held port or disk stays on hold after its removal from
// the VM until no snapshot holds it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class PgPool;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

// Records a new snapshot (`guid` decimal text, `crtime` Unix seconds). Run it inside one
// transaction (pool.tx, or the overload below): a failure leaves nothing behind, and a second
// registration of the same snapshot adds no holder or disk-hold rows. A port with several
// address allocations (IPv4 and IPv6) records its IPv4 one (the lowest id otherwise).
// RecordNotFound "vm.machine pool for id=<id>" when the VM or its pool is missing, "vm.machine
// id=<id>" when the VM has no v4 row.
Result<void, DbError> register_snapshot_in_db(Tx& tx, VmId vm_id, const std::string& guid,
                                              const std::string& name, std::int64_t crtime);

// The same in a transaction of its own.
boost::asio::awaitable<Result<void, DbError>> register_snapshot_in_db(PgPool pool, VmId vm_id, std::string guid,
                                                                      std::string name, std::int64_t crtime);

// Deletes one snapshot's records in one statement and releases what only it held: the held
// ports' on-hold assignments, allocations (with their blocked addresses in externally managed
// pools) and the on-hold ports themselves, its disk holds and its dataset row of type 2.
Result<void, DbError> remove_vm_snapshot_record(Tx& tx, VmId vm_id, const std::string& guid);

}  // namespace ndd::db::entities::vm
