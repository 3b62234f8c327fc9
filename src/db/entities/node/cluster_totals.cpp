/*
 * Adds up, in one statement, what the active VMs claim and what the whole cluster offers. The
 * outer aggregate runs over the active VMs, while the node, dataset and pool figures come from
 * separate subqueries, so the VM join neither filters nor multiplies them.
 */
#include "db/entities/node/cluster_totals.hpp"

#include <string>

#include "db/entities/node/ram_check.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::node {

// Every column is wrapped in COALESCE by the query, so all of them are read as plain integers.
Result<ClusterTotalsRow, DbError> ClusterTotalsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    ClusterTotalsRow r;
    r.cpu_cores_provisioned = field<std::int64_t>(row, p, "cpu_cores_provisioned");
    r.ram_provisioned = field<std::int64_t>(row, p, "ram_provisioned");
    r.cpu_cores_total = field<std::int64_t>(row, p, "cpu_cores_total");
    r.ram_total = field<std::int64_t>(row, p, "ram_total");
    r.space_provisioned = field<std::int64_t>(row, p, "space_provisioned");
    r.space_total = field<std::int64_t>(row, p, "space_total");
    r.space_used = field<std::int64_t>(row, p, "space_used");
    return r;
  });
}

// The space figures ignore VM status: datasets of an inactive VM still count in space_provisioned.
// space_total adds the pool sizes as stored, without the deduction for redundant disks that the
// cluster overview makes.
Result<std::optional<ClusterTotalsRow>, DbError> fetch_cluster_totals(Tx& tx) {
  // Written once with the status list in both NOT IN lists.
  static const std::string kFetchClusterTotals = fmt::format(
      "SELECT coalesce(sum(m.cpu_count), 0)::bigint AS cpu_cores_provisioned, "
      "coalesce(sum(m.memory_count), 0)::bigint AS ram_provisioned, "
      "coalesce((SELECT sum(cpu_cores) FROM node.node), 0)::bigint AS cpu_cores_total, "
      "coalesce((SELECT sum(ram) FROM node.node), 0)::bigint AS ram_total, "
      "coalesce((SELECT sum(volsize) FROM storage.dataset WHERE type = 3), 0)::bigint AS space_provisioned, "
      "coalesce((SELECT sum(size) FROM storage.pool), 0)::bigint AS space_total, "
      "coalesce((SELECT sum(used) FROM storage.pool_capacity), 0)::bigint AS space_used "
      "FROM vm.machine m JOIN vm.status_map sm ON sm.vm_id = m.id "
      "WHERE m.status NOT IN ({}) AND sm.status_id NOT IN ({})",
      INACTIVE_VM_STATUS_IDS, INACTIVE_VM_STATUS_IDS);
  return read_one<ClusterTotalsRow>(tx, kFetchClusterTotals);
}

}  // namespace ndd::db::entities::node
