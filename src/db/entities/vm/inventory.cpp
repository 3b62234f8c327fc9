/*
 * Gives the SQL and row mapping for comparing the VM ids agents report with those in vm.machine,
 * and for reading VM status and activity. A round is held together by its rpc_id: both id lists
 * are written under the same value before the map query can give their differences. Purging goes
 * by row age and not by round, so an old round can lose its rows before it is compared. The reads
 * run inside decoding, because row.get yields a plain value with no error to check; a failed
 * statement is handed back as its error.
 */
#include "db/entities/vm/inventory.hpp"

#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "db/entities/node/ram_check.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// Ends at the open parenthesis; fetch_vm_status_info appends the placeholders and closes it. The
// left join keeps a VM that has no status_map row, with a NULL status_id.
constexpr std::string_view kStatusInfoHead =
    "SELECT m.id, m.rhost IS NOT NULL AS is_remote, sm.status_id FROM vm.machine m LEFT OUTER JOIN vm.status_map sm "
    "ON m.id = sm.vm_id WHERE m.id IN (";

constexpr std::string_view kInsertHostItem =
    "INSERT INTO management.inv_h (rpc_id, id) VALUES ($1::uuid, $2) ON CONFLICT (rpc_id, id) DO NOTHING";

// Has no ON CONFLICT clause, unlike the host insert, so a repeat under the same rpc_id is not
// absorbed; run it once per round.
constexpr std::string_view kInsertMgmt =
    "INSERT INTO management.inv_m (rpc_id, id) SELECT $1::uuid AS rpc_id, id FROM vm.machine";

// With management ids 100 and 101 and host ids 101 and 102, the result is (100, NULL) and (NULL,
// 102); 101 matches and is dropped. Because rpc_id is part of the join, an id seen in another
// round does not count as a match.
constexpr std::string_view kInventoryMap =
    "SELECT a.id AS mgmt_side, b.id AS host_side FROM management.inv_m a FULL OUTER JOIN management.inv_h b "
    "ON a.id = b.id AND a.rpc_id = b.rpc_id WHERE (a.id IS NULL OR b.id IS NULL) AND (a.rpc_id = $1::uuid OR "
    "b.rpc_id = $1::uuid)";

// The inactive ids are spliced in as text, so the constant must stay a non-empty, comma-separated
// SQL list. The COALESCE is repeated in the WHERE clause because PostgreSQL does not accept a
// select alias there.
std::string active_vms_on_nodes_sql() {
  const std::string inactive(node::INACTIVE_VM_STATUS_IDS);
  return "SELECT\n    vm.id AS vm_id,\n    COALESCE(vm.rHost, p.current_node) AS node_id,\n    vm.memory_count\n"
         "FROM vm.machine vm\nJOIN storage.pool p ON p.guid = vm.pool\nJOIN vm.status_map sm ON sm.vm_id = vm.id\n"
         "WHERE vm.status NOT IN (" +
         inactive + ")\n  AND sm.status_id NOT IN (" + inactive +
         ")\n  AND COALESCE(vm.rHost, p.current_node) = ANY($1)";
}

constexpr std::string_view kWantedStopped =
    "SELECT m.id FROM vm.machine m, vm.status_map sm, storage.pool p WHERE sm.vm_id = m.id AND m.pool = p.guid "
    "AND m.id >= $1 AND sm.status_id = 1 AND m.status = 3 AND m.hw_version >= 4 AND m.create_completed AND "
    "m.locked = false AND p.consuming";

}  // namespace

Result<std::map<VmId, VmStatusInfo>, DbError> fetch_vm_status_info(Tx& tx, const std::vector<VmId>& vm_ids) {
  return decoding([&]() -> Result<std::map<VmId, VmStatusInfo>, DbError> {
    std::map<VmId, VmStatusInfo> out;
    // Needed because IN () with nothing inside is a syntax error in PostgreSQL.
    if (vm_ids.empty()) return out;
    // Only the placeholders are built here; every id is bound.
    std::string sql(kStatusInfoHead);
    std::vector<Param> params;
    params.reserve(vm_ids.size());
    // Placeholders count from 1 in the order the ids are bound: ids 7, 9, 7 give "$1, $2, $3". A
    // repeated id still matches its machine row once.
    for (std::size_t i = 0; i < vm_ids.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += "$" + std::to_string(i + 1);
      params.emplace_back(vm_ids[i]);
    }
    sql += ")";
    auto rows = tx.exec_params(sql, params);
    if (!rows) return unexpected(rows.error());
    for (const auto& row : *rows) {
      out[row.get<std::int32_t>("id")] =
          VmStatusInfo{.status_id = row.get<std::optional<std::int32_t>>("status_id"),
                       .is_remote = row.get<bool>("is_remote")};
    }
    return out;
  });
}

Result<void, DbError> insert_inventory_host_item(Tx& tx, const core::Uuid& rpc_id, VmId vm_id) {
  auto done = tx.execute(kInsertHostItem, rpc_id.to_string(), vm_id);
  if (!done) return unexpected(done.error());
  return {};
}

Result<void, DbError> insert_inventory_mgmt(Tx& tx, const core::Uuid& rpc_id) {
  auto done = tx.execute(kInsertMgmt, rpc_id.to_string());
  if (!done) return unexpected(done.error());
  return {};
}

Result<std::vector<InventoryMapRow>, DbError> fetch_inventory_map(Tx& tx, const core::Uuid& rpc_id) {
  return decoding([&]() -> Result<std::vector<InventoryMapRow>, DbError> {
    auto rows = tx.query(kInventoryMap, rpc_id.to_string());
    if (!rows) return unexpected(rows.error());
    std::vector<InventoryMapRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows)
      out.push_back({row.get<std::optional<std::int32_t>>("mgmt_side"), row.get<std::optional<std::int32_t>>("host_side")});
    return out;
  });
}

// PostgreSQL runs the delete in the WITH clause even though nothing reads from it, but the
// affected-row count covers the outer delete alone. now() is fixed for the transaction, so both
// lists share one cutoff.
constexpr std::string_view kPurgeStaleInventory =
    "WITH delete_h AS (DELETE FROM management.inv_h WHERE ts < (now() - interval '1 hour')) "
    "DELETE FROM management.inv_m WHERE ts < (now() - interval '1 hour')";

Result<std::uint64_t, DbError> purge_stale_inventory(Tx& tx) { return rows_affected(tx, kPurgeStaleInventory); }

Result<std::vector<ActiveVmOnNodeRow>, DbError> fetch_active_vms_on_nodes(Tx& tx,
                                                                          const std::vector<std::int32_t>& node_ids) {
  // Built on the first call and reused, which works because the text depends on constants alone.
  // The node ids travel as one array parameter, so their number does not change the statement.
  static const std::string sql = active_vms_on_nodes_sql();
  return decoding([&]() -> Result<std::vector<ActiveVmOnNodeRow>, DbError> {
    auto rows = tx.query(sql, node_ids);
    if (!rows) return unexpected(rows.error());
    std::vector<ActiveVmOnNodeRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows)
      out.push_back({row.get<std::int32_t>("vm_id"), row.get<std::int32_t>("node_id"),
                     row.get<std::int64_t>("memory_count")});
    return out;
  });
}

Result<std::vector<VmId>, DbError> fetch_wanted_stopped_vms(Tx& tx) {
  return decoding([&]() -> Result<std::vector<VmId>, DbError> {
    // The lower id bound is a parameter, which keeps ids below kFirstUserVmId out of the result.
    auto rows = tx.query(kWantedStopped, kFirstUserVmId);
    if (!rows) return unexpected(rows.error());
    std::vector<VmId> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(row.get<std::int32_t>("id"));
    return out;
  });
}

}  // namespace ndd::db::entities::vm
