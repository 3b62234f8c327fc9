/*
 * Looks up, in one query, how a single VM counts in the cluster's RAM and CPU accounting. The SQL
 * text is put together once, on the first call, with the inactive-status list pasted into it
 * twice; each call then runs it with the VM's id as the only parameter.
 */
#include "db/entities/node/accounting.hpp"

#include <string>

#include "db/entities/common.hpp"
#include "db/entities/node/ram_check.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::node {

namespace {

// Both joins are LEFT joins, so a VM without a pool or a status row still yields a row. A missing
// status makes the comparisons NULL, and the outer COALESCE turns that into false, so both flags
// can be read as plain bools.
std::string accounting_sql() {
  const std::string inactive(INACTIVE_VM_STATUS_IDS);
  return "SELECT COALESCE(vm.rhost, p.current_node) AS node_id, COALESCE(p.guid IS NOT NULL AND vm.status NOT IN (" +
         inactive + ") AND sm.status_id NOT IN (" + inactive +
         "), false) AS overcommit_counted, COALESCE(sm.status_id = 3, false) AS quota_counted FROM vm.machine vm "
         "LEFT JOIN storage.pool p ON p.guid = vm.pool LEFT JOIN vm.status_map sm ON sm.vm_id = vm.id WHERE vm.id = $1";
}

}  // namespace

Result<std::optional<VmAccountingState>, DbError> fetch_vm_accounting_state(Tx& tx, std::int32_t vm_id) {
  static const std::string sql = accounting_sql();
  return decoding([&]() -> Result<std::optional<VmAccountingState>, DbError> {
    auto rows = tx.query(sql, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmAccountingState{.node_id = row->get<std::optional<std::int32_t>>("node_id"),
                             .overcommit_counted = row->get<bool>("overcommit_counted"),
                             .quota_counted = row->get<bool>("quota_counted")};
  });
}

}  // namespace ndd::db::entities::node
