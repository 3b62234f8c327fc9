// Bringing a VM's records back to a snapshot it was rolled back to: its configuration from the
// snapshot's holder rows, its held disks back in use, the held ports only newer snapshots
// still hold released, admin status 1, and the volume sizes the agent reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// `volume_sizes`: dataset GUID (decimal text) -> size in bytes (integer or decimal text), written
// in ascending key order. A VM without a stored configuration for the snapshot keeps its name,
// description, CPU count and memory; the configuration, admin status 1 and the modification time
// are one update of the VM's row. A size that does not read as an integer is skipped with a
// WARN, never written as 0; a volume that is no disk of this VM is left as it is: another VM's
// dataset is never resized. Inside pool.tx the restore and the size updates stand or fall together; on
// pool.with_connection each statement stands on its own as it runs.
Result<void, DbError> vm_restore_cfg_from_snapshot(Tx& tx, VmId vm_id, const std::string& snap_guid,
                                                   const nlohmann::json& volume_sizes);

// After a rollback to the snapshot `snap_guid` taken at `crtime` (Unix seconds): deletes the VM's
// snapshots taken later (their assignments, holders, disk holds and dataset rows), makes the
// ports the restored snapshot held active again, and deletes the disks the agent dropped
// (`drops`: disk GUID -> its name, for the log lines). A `crtime` before 1586706785 touches
// nothing (WARN). Only this VM's rows are touched: a dropped disk that is not this VM's keeps its
// dataset row, and a snapshot guid of another VM releases nothing.
Result<void, DbError> purge_vm_snapshots(Tx& tx, VmId vm_id, std::int64_t crtime, const std::string& snap_guid,
                                         const nlohmann::json& drops);

}  // namespace ndd::db::entities::vm
