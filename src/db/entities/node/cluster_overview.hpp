// Every node with the pools it serves, how much of its RAM and cores the active VMs claim, and
// each pool's fill and provisioning levels: one row per node and served pool (one for a node that
// serves none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

struct ClusterOverviewRow {
  std::int32_t node_id = 0;
  std::optional<std::string> hostname;
  std::optional<Decimal> guid;  // none: the node serves no pool
  std::optional<std::string> zpool;
  std::int32_t ram = 0;    // percent of the node's RAM claimed by its active VMs
  std::int32_t cores = 0;  // percent of its cores
  std::optional<std::int32_t> capacity_pct;
  std::int32_t provisioned_pct = 0;  // volume sizes in percent of the pool's usable size
  std::optional<std::int64_t> node_ram;
  std::optional<std::int32_t> node_cpu_cores;
  std::optional<bool> consuming;
  std::int64_t ram_provisioned = 0;
  // The node's RAM minus ram_provisioned; a node whose RAM is not known yet reads as 0 - claimed.
  std::int64_t ram_available = 0;

  static Result<ClusterOverviewRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The rows in the order the database gives them.
Result<std::vector<ClusterOverviewRow>, DbError> fetch_cluster_overview(Tx& tx);

}  // namespace ndd::db::entities::node
