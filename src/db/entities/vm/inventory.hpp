// The VM inventory of the agents against the database: the statuses of the reported VMs, the
// two id lists of one inventory round (management.inv_h from the agents, management.inv_m from
// vm.machine) and their differences, the VMs the database has running on given nodes, and the
// VMs wanted running that should be woken. One statement per operation on the caller's handle;
// nothing is logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::core {
class Uuid;
}
namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

struct VmStatusInfo {
  std::optional<std::int32_t> status_id;  // vm.status_map; absent without a row
  bool is_remote = false;                 // rhost is set

  friend bool operator==(const VmStatusInfo&, const VmStatusInfo&) = default;
};

// The reported VMs that exist, by id; `vm_ids` may repeat an id. An empty list reads nothing.
Result<std::map<VmId, VmStatusInfo>, DbError> fetch_vm_status_info(Tx& tx, const std::vector<VmId>& vm_ids);

// Records that an agent reported `vm_id` in the round `rpc_id` (once per pair).
Result<void, DbError> insert_inventory_host_item(Tx& tx, const core::Uuid& rpc_id, VmId vm_id);

// Records every VM of vm.machine as known to the management side for the round `rpc_id`.
Result<void, DbError> insert_inventory_mgmt(Tx& tx, const core::Uuid& rpc_id);

// One difference of a round: an id only the management side has, or only the agents reported.
struct InventoryMapRow {
  std::optional<VmId> mgmt_side;
  std::optional<VmId> host_side;

  friend bool operator==(const InventoryMapRow&, const InventoryMapRow&) = default;
};

Result<std::vector<InventoryMapRow>, DbError> fetch_inventory_map(Tx& tx, const core::Uuid& rpc_id);

// Deletes the rows of both lists that are more than an hour old, in one statement; the number of
// management-side (inv_m) rows deleted.
Result<std::uint64_t, DbError> purge_stale_inventory(Tx& tx);

// A VM the database has active (wanted and observed status outside the inactive list) on one of
// the nodes: its own node, else its pool's.
struct ActiveVmOnNodeRow {
  VmId vm_id = 0;
  std::int32_t node_id = 0;
  std::int64_t memory_count = 0;  // a NULL fails the read

  friend bool operator==(const ActiveVmOnNodeRow&, const ActiveVmOnNodeRow&) = default;
};

Result<std::vector<ActiveVmOnNodeRow>, DbError> fetch_active_vms_on_nodes(Tx& tx,
                                                                          const std::vector<std::int32_t>& node_ids);

// The user VMs wanted running but observed stopped that may be started now: version 4 or later,
// created, not locked, on a consuming pool.
Result<std::vector<VmId>, DbError> fetch_wanted_stopped_vms(Tx& tx);

}  // namespace ndd::db::entities::vm
