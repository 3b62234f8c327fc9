/*
 * Decides whether a VM's memory fits on a node with one query and one subtraction.
 * check_ram_overcommit picks one of two statements, both built on the same per-node total of
 * active VM memory. Database failures are returned as errors, while a query without a row becomes
 * the Undefined verdict.
 */
#include "db/entities/node/ram_check.hpp"

#include <string>

#include "db/entities/node/node.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::node {

Result<NodeRamCheckRow, DbError> NodeRamCheckRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NodeRamCheckRow{field<std::int64_t>(row, p, "node_ram_avail"),
                           field<std::optional<std::int64_t>>(row, p, "memory_count"),
                           field<std::int32_t>(row, p, "running_node")};
  });
}

namespace {

// Memory of the active VMs per node: the node a VM runs on, else the node serving its pool.
std::string vm_nodemap_cte() {
  return fmt::format(
      "WITH vm_nodemap AS (SELECT COALESCE(VM3.rHost, p3.current_node) AS node_id, "
      "sum(VM3.memory_count) AS memory_count3 FROM vm.machine VM3 JOIN storage.pool p3 ON p3.guid = VM3.pool "
      "JOIN vm.status_map sm ON sm.vm_id = VM3.id WHERE VM3.status NOT IN ({}) AND sm.status_id NOT IN ({}) "
      "GROUP BY 1)",
      INACTIVE_VM_STATUS_IDS, INACTIVE_VM_STATUS_IDS);
}

// The final WHERE drops each node the outer join left unmatched, so just the VM's own node
// remains. An unknown VM, or one with neither rHost nor a current pool node, gives no row.
std::string ram_check_own_node_sql() {
  return vm_nodemap_cte() +
         ", R_node AS (SELECT vm.id AS vm_id, vm.memory_count AS memory_count, "
         "COALESCE(vm.rHost, p2.current_node) AS running_node FROM vm.machine vm, storage.pool p2 "
         "WHERE p2.guid = vm.pool AND vm.id = $1) "
         "SELECT (n.ram - COALESCE(NM.memory_count3, 0))::bigint AS node_ram_avail, m.memory_count, "
         "m.running_node FROM node.node n LEFT OUTER JOIN R_node m ON m.running_node = n.id "
         "LEFT JOIN vm_nodemap NM ON n.id = NM.node_id WHERE m.running_node = n.id";
}

// The CROSS JOIN pairs the one node with the one VM, so no row comes back if either is missing.
// running_node repeats the requested node, not the one the VM is on now.
std::string ram_check_given_node_sql() {
  return vm_nodemap_cte() +
         " SELECT (n.ram - COALESCE(NM.memory_count3, 0))::bigint AS node_ram_avail, vm.memory_count, "
         "$2::int AS running_node FROM node.node n CROSS JOIN vm.machine vm "
         "LEFT JOIN vm_nodemap NM ON n.id = NM.node_id WHERE n.id = $2 AND vm.id = $1";
}

}  // namespace

Result<RamCheckVerdict, DbError> check_ram_overcommit(Tx& tx, std::int32_t vm_id, std::optional<std::int32_t> node_id,
                                                      bool is_restart) {
  // Built per call with the status list written into both NOT IN lists.
  auto row = node_id ? read_one<NodeRamCheckRow>(tx, ram_check_given_node_sql(), vm_id, *node_id)
                     : read_one<NodeRamCheckRow>(tx, ram_check_own_node_sql(), vm_id);
  if (!row) return unexpected(std::move(row.error()));
  // The outer Result holds a database failure, the inner optional a missing row.
  if (!*row) {
    NLOG_ERROR(kLogTarget, "overcommit check: node_ram value undefined, returning false");
    return RamCheckVerdict{RamCheckVerdict::Kind::Undefined};
  }
  const auto& r = **row;
  // A NULL memory_count counts as 0 bytes.
  const std::int64_t vm_ram = r.memory_count.value_or(0);
  // On a restart the query has already subtracted this VM's memory as part of the active total,
  // and taking it off again would count it twice.
  const std::int64_t cv = r.node_ram_avail - (is_restart ? 0 : vm_ram);
  NLOG_DEBUG(kLogTarget, "overcommit check: cv={} bytes (node_avail={}, vm_ram={})", cv, r.node_ram_avail, vm_ram);
  // At least one byte must remain: with 4096 available and a VM of 4096, cv is 0 and the verdict
  // is Depleted.
  if (cv >= 1) return RamCheckVerdict{RamCheckVerdict::Kind::Pass};
  NLOG_WARN(kLogTarget, "overcommit DENIED: vm_id={} requires {} bytes, node_id={} has {} avail (cv={}, is_restart={})",
            vm_id, vm_ram, r.running_node, r.node_ram_avail, cv, is_restart);
  // ram_left subtracts the VM's memory on a restart too, so there it differs from cv.
  return RamCheckVerdict{RamCheckVerdict::Kind::Depleted, r.node_ram_avail - vm_ram};
}

}  // namespace ndd::db::entities::node
