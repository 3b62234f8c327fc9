// What placement reads of the cluster: the load every node carries (the CPU count and memory of
// the VMs that count on it) and the one row of placement settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

// One row per node.node row. A VM counts on the node it runs on, else on its pool's current
// node, when its wanted and its current status are both outside INACTIVE_VM_STATUS_IDS; a VM
// without a status map row or a pool row counts nowhere.
struct NodeLoadRow {
  std::int32_t node_id = 0;
  std::int64_t total_vcpu_used = 0;
  std::int64_t total_ram_used = 0;  // bytes
  std::int32_t node_cpu_cores = 0;
  std::int64_t node_ram = 0;  // bytes

  static Result<NodeLoadRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const NodeLoadRow&, const NodeLoadRow&) = default;
};

// The weights of a placement score; the member defaults are the values used when the settings
// row is missing, unreadable or out of range.
struct ManagementPlacementSettingsRow {
  double cpu_weight = 0.3;
  double ram_weight = 0.7;
  double tie_breaker_threshold = 0.02;
  double pool_affinity_bonus = 0.05;

  static Result<ManagementPlacementSettingsRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementPlacementSettingsRow&, const ManagementPlacementSettingsRow&) = default;
};

Result<std::vector<NodeLoadRow>, DbError> fetch_node_loads(Tx& tx);

// The row with id 1, absent when there is none.
Result<std::optional<ManagementPlacementSettingsRow>, DbError> fetch_placement_settings(Tx& tx);

}  // namespace ndd::db::entities::node
