// One snapshot as the snapshot lists show it to a client, shared by the VM's list and the
// cluster-wide one.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace ndd::db::entities::vm {
struct VmSnapshotListRow;
}

namespace ndd::domain::vm {

// {"creation_time", "guid", "name", "size"}: the name is the dataset name's part after its first
// "@" (the whole name without one, "" for none); the size is null when the dataset has none.
nlohmann::json snapshot_item(const db::entities::vm::VmSnapshotListRow& row);

}  // namespace ndd::domain::vm
