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
// description, CPU count and memory; a size that does not read as an integer is skipped with a
// WARN, never written as 0. Inside pool.tx the restore and the size updates stand or fall
// together; on pool.with_connection each statement stands on its own as it runs.
Result<void, DbError> vm_restore_cfg_from_snapshot(Tx& tx, VmId vm_id, const std::string& snap_guid,
                                                   const nlohmann::json& volume_sizes);

}  // namespace ndd::db::entities::vm
