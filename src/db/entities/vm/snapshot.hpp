// Snapshot records of a VM: the snapshot's dataset row (type 2) and assignment, and what the
// snapshot holds: one vm.snap_cfg_holder row per port (with the VM's configuration at the time)
// and one vm.disk_holds row per disk. A held port or disk stays on hold after its removal from
// the VM until no snapshot holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// id=<id>" when the VM has no v4 row. A guid that is another VM's dataset (its root dataset, a
// disk or a snapshot of it) is refused with Custom "storage.dataset guid=<guid> belongs to VM
// <id>", and any other existing row that is not a snapshot (type 2) of this VM (its own root
// dataset or disk, a dataset no VM holds) with Custom "storage.dataset guid=<guid> (type <type>)
// is no snapshot of VM <id>"; nothing is written: an agent's report never renames or moves a row
// that is not this VM's snapshot.
Result<void, DbError> register_snapshot_in_db(Tx& tx, VmId vm_id, const std::string& guid,
                                              const std::string& name, std::int64_t crtime);

// The same in a transaction of its own.
boost::asio::awaitable<Result<void, DbError>> register_snapshot_in_db(PgPool pool, VmId vm_id, std::string guid,
                                                                      std::string name, std::int64_t crtime);

// Deletes one snapshot's records in one statement and releases what only it held: the held
// ports' on-hold assignments, allocations (with their blocked addresses in externally managed
// pools) and the on-hold ports themselves, its disk holds and its dataset row of type 2. Only a
// snapshot assigned to `vm_id` goes: a guid that is not one deletes nothing.
Result<void, DbError> remove_vm_snapshot_record(Tx& tx, VmId vm_id, const std::string& guid);

// What a snapshot's creation checks of its VM: the node serving its pool, its VDC, its hardware
// version and whether the pool takes work.
struct VmsSnapshotTargetRow {
  VmId id = 0;
  std::int32_t current_node = 0;  // a pool without one fails the read
  std::int32_t vdc = 0;
  std::optional<std::int32_t> role_id;
  std::optional<std::int16_t> hw_version;
  bool consuming = false;
};

// The VM with its pool; role-scoped (not `unrestricted`): only a VM of a VDC granted to `user_id`.
// Absent when there is none.
Result<std::optional<VmsSnapshotTargetRow>, DbError> fetch_vms_snapshot_target(Tx& tx, std::int32_t user_id,
                                                                               VmId vm_id, bool unrestricted);

// One snapshot of a VM as the snapshot lists show it.
struct VmSnapshotListRow {
  std::string guid;                 // decimal GUID
  std::optional<std::string> name;  // the dataset's name, "<dataset>@<snapshot>"
  std::int64_t crtime = 0;          // whole seconds since the epoch
  std::optional<std::int64_t> size;
};

// The snapshots of one VM in ascending creation time; role-scoped (not `unrestricted`): only a
// VM of a VDC granted to `user_id` that has a status map row. A row that does not decode fails
// the whole list.
Result<std::vector<VmSnapshotListRow>, DbError> fetch_vm_snapshots(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                   bool unrestricted);

struct SnapshotListRow {
  VmId vm_id = 0;
  VmSnapshotListRow snapshot;
};

// Every snapshot the user may see, ordered by guid text then creation time; role-scoped as above.
Result<std::vector<SnapshotListRow>, DbError> fetch_snapshot_list(Tx& tx, std::int32_t user_id, bool unrestricted);

}  // namespace ndd::db::entities::vm
