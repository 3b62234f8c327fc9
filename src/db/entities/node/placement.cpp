/*
 * Reads the two inputs of a placement score through the caller's Tx: load totals per node, summed
 * by the database, and one row of settings. Each fetch function pairs a statement with a row type,
 * whose decode picks the columns by name. The aliases in the SQL therefore have to stay equal to
 * the names decode asks for.
 */
#include "db/entities/node/placement.hpp"

#include <string>

#include <fmt/format.h>

#include "db/entities/node/ram_check.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::node {

Result<NodeLoadRow, DbError> NodeLoadRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Values are matched to members by position, so this order must follow the struct. The two
    // totals are both 64-bit integers, and swapping them would still compile.
    return NodeLoadRow{field<std::int32_t>(row, p, "node_id"), field<std::int64_t>(row, p, "total_vcpu_used"),
                       field<std::int64_t>(row, p, "total_ram_used"), field<std::int32_t>(row, p, "node_cpu_cores"),
                       field<std::int64_t>(row, p, "node_ram")};
  });
}

Result<ManagementPlacementSettingsRow, DbError> ManagementPlacementSettingsRow::decode(const Row& row,
                                                                                       std::string_view p) {
  return decoding([&] {
    return ManagementPlacementSettingsRow{field<double>(row, p, "cpu_weight"), field<double>(row, p, "ram_weight"),
                                          field<double>(row, p, "tie_breaker_threshold"),
                                          field<double>(row, p, "pool_affinity_bonus")};
  });
}

namespace {

// Written once with the status list in both NOT IN lists; it takes no parameters.
const std::string& node_loads_sql() {
  // The LEFT JOIN keeps a node without active VMs and COALESCE turns its missing totals into 0.
  // Two active VMs with 2 and 4 CPUs on one node give total_vcpu_used 6. The bigint casts fix the
  // column type for the 64-bit reads in decode, since PostgreSQL widens the result type of sum().
  static const std::string sql = fmt::format(
      "WITH vm_node_totals AS (SELECT COALESCE(vm.rHost, p.current_node) AS node_id, "
      "sum(vm.cpu_count)::bigint AS total_cpu, sum(vm.memory_count)::bigint AS total_memory "
      "FROM vm.machine vm JOIN storage.pool p ON p.guid = vm.pool JOIN vm.status_map sm ON sm.vm_id = vm.id "
      "WHERE vm.status NOT IN ({}) AND sm.status_id NOT IN ({}) GROUP BY COALESCE(vm.rHost, p.current_node)) "
      "SELECT n.id AS node_id, COALESCE(vnt.total_cpu, 0)::bigint AS total_vcpu_used, "
      "COALESCE(vnt.total_memory, 0)::bigint AS total_ram_used, n.cpu_cores AS node_cpu_cores, "
      "n.ram::bigint AS node_ram FROM node.node n LEFT JOIN vm_node_totals vnt ON vnt.node_id = n.id",
      INACTIVE_VM_STATUS_IDS, INACTIVE_VM_STATUS_IDS);
  return sql;
}

constexpr std::string_view kFetchPlacementSettings =
    "SELECT cpu_weight, ram_weight, tie_breaker_threshold, pool_affinity_bonus FROM management.placement_settings "
    "WHERE id = 1";

}  // namespace

Result<std::vector<NodeLoadRow>, DbError> fetch_node_loads(Tx& tx) { return read_all<NodeLoadRow>(tx, node_loads_sql()); }

Result<std::optional<ManagementPlacementSettingsRow>, DbError> fetch_placement_settings(Tx& tx) {
  return read_one<ManagementPlacementSettingsRow>(tx, kFetchPlacementSettings);
}

}  // namespace ndd::db::entities::node
