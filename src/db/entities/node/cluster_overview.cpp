/*
 * Builds the per-node, per-pool overview in a single SQL statement and turns each result row into
 * a ClusterOverviewRow. The statement first adds up the memory and cores of the active VMs per
 * node, then joins these totals to the nodes and the pools they serve, and last adds up the
 * dataset sizes of each pool. The percentages are worked out in the database, so the C++ side only
 * decodes.
 */
#include "db/entities/node/cluster_overview.hpp"

#include <string>

#include <fmt/format.h>

#include "db/entities/node/ram_check.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::node {

// The fields read without std::optional are the node's id and the columns the query wraps in
// COALESCE. The others can be NULL, for example all pool columns of a node that serves no pool.
Result<ClusterOverviewRow, DbError> ClusterOverviewRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    ClusterOverviewRow r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.hostname = field<std::optional<std::string>>(row, p, "hostname");
    r.guid = field<std::optional<Decimal>>(row, p, "guid");
    r.zpool = field<std::optional<std::string>>(row, p, "zpool");
    r.ram = field<std::int32_t>(row, p, "ram");
    r.cores = field<std::int32_t>(row, p, "cores");
    r.capacity_pct = field<std::optional<std::int32_t>>(row, p, "capacity_pct");
    r.provisioned_pct = field<std::int32_t>(row, p, "provisioned_pct");
    r.node_ram = field<std::optional<std::int64_t>>(row, p, "node_ram");
    r.node_cpu_cores = field<std::optional<std::int32_t>>(row, p, "node_cpu_cores");
    r.consuming = field<std::optional<bool>>(row, p, "consuming");
    r.ram_provisioned = field<std::int64_t>(row, p, "ram_provisioned");
    r.ram_available = field<std::int64_t>(row, p, "ram_available");
    return r;
  });
}

// VM totals are per node, so a node with two pools carries the same RAM and core figures on both
// rows; adding them up across rows would count them twice. Multiplying by 100 before dividing
// keeps the RAM share from being cut to 0: 48 claimed of 64 gives 4800 / 64 = 75. Usable pool size
// leaves out the redundant disks: size 600 on 6 disks with redundancy 2 gives 600 / 6 * 4 = 400. A
// VM without a pool or status row drops out through the inner joins.
Result<std::vector<ClusterOverviewRow>, DbError> fetch_cluster_overview(Tx& tx) {
  // Written once with the status list in both NOT IN lists. A node whose RAM is still NULL (not
  // yet reported) counts as 0 in ram_available instead of failing the whole overview.
  static const std::string kFetchClusterOverview = fmt::format(
      "WITH vm_node_totals AS (SELECT COALESCE(vm.rHost, p2.current_node) AS node_id, "
      "sum(vm.memory_count)::bigint AS total_memory, sum(vm.cpu_count::bigint) AS total_cpu "
      "FROM vm.machine vm JOIN storage.pool p2 ON p2.guid = vm.pool JOIN vm.status_map sm ON sm.vm_id = vm.id "
      "WHERE vm.status NOT IN ({}) AND sm.status_id NOT IN ({}) GROUP BY COALESCE(vm.rHost, p2.current_node)), "
      "pool_map AS (SELECT n.id AS node_id, n.hostname, n.ram AS node_ram, n.cpu_cores AS node_cpu_cores, "
      "p.guid, p.name AS zpool, pc.capacity_pct, "
      "CASE WHEN p.disks > 0 THEN p.size / p.disks * (p.disks - p.redundancy) ELSE 0 END AS size, "
      "COALESCE((CASE WHEN n.ram > 0 THEN vnt.total_memory * 100 / n.ram ELSE 0 END)::integer, 0) AS ram, "
      "COALESCE((CASE WHEN n.cpu_cores > 0 THEN vnt.total_cpu * 100 / n.cpu_cores ELSE 0 END)::integer, 0) AS cores, "
      "p.consuming, COALESCE(vnt.total_memory, 0)::bigint AS ram_provisioned, "
      "(COALESCE(n.ram, 0) - COALESCE(vnt.total_memory, 0))::bigint AS ram_available "
      "FROM node.node n LEFT JOIN storage.pool p ON n.id = p.current_node "
      "LEFT JOIN vm_node_totals vnt ON vnt.node_id = n.id LEFT JOIN storage.pool_capacity pc ON p.guid = pc.guid) "
      "SELECT pm.node_id, pm.hostname, pm.guid, pm.zpool, pm.ram, pm.cores, pm.capacity_pct, "
      "coalesce((CASE WHEN pm.size > 0 THEN sum(ds.volsize) / pm.size * 100 ELSE 0 END)::integer, 0) AS "
      "provisioned_pct, "
      "pm.node_ram, pm.node_cpu_cores, pm.consuming, pm.ram_provisioned, pm.ram_available "
      "FROM pool_map pm LEFT JOIN storage.dataset ds ON ds.pool = pm.guid "
      "GROUP BY pm.node_id, pm.hostname, pm.guid, pm.zpool, pm.ram, pm.cores, pm.capacity_pct, pm.size, "
      "pm.node_ram, pm.node_cpu_cores, pm.consuming, pm.ram_provisioned, pm.ram_available",
      INACTIVE_VM_STATUS_IDS, INACTIVE_VM_STATUS_IDS);
  return read_all<ClusterOverviewRow>(tx, kFetchClusterOverview);
}

}  // namespace ndd::db::entities::node
