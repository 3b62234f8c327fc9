/*
 * Each function binds its arguments to one SQL statement and reduces the outcome to success, a row
 * count or a bool. An addition takes several calls in one transaction: lock_edge_for_rules first,
 * then the checks of port and number, then the insert. Without the lock, two transactions could
 * both find a number free and both try to insert it. The inserts do not repeat these checks.
 */
#include "db/entities/edge/rule_edit.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::edge {

namespace {

// Whether `sql` gives a row.
template <class... Args>
Result<bool, DbError> rule_row_found(Tx& tx, std::string_view sql, const Args&... args) {
  // The selected value is not read. No row is a plain false, while a failed statement is an error,
  // so the Result must be tested before the bool in it.
  auto rows = tx.query(sql, args...);
  if (!rows) return unexpected(std::move(rows.error()));
  return !rows->empty();
}

}  // namespace

constexpr std::string_view kInsertEdgeFilterRule =
    "INSERT INTO network.edge_filter_rules (edge_id, rule_number, rule_action, rule_direction, rule_ifname, "
    "rule_proto, rule_from_host, rule_from_port, rule_dst_host, rule_dst_port, rule_log) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7::cidr, $8, $9::cidr, $10, $11)";

Result<void, DbError> insert_edge_filter_rule(Tx& tx, const NetworkEdgeFilterRulesRow& r) {
  auto done = tx.exec(kInsertEdgeFilterRule, r.edge_id, r.rule_number, r.rule_action, r.rule_direction, r.rule_ifname,
                      r.rule_proto, r.rule_from_host, r.rule_from_port, r.rule_dst_host, r.rule_dst_port, r.rule_log);
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

constexpr std::string_view kInsertEdgeNatRule =
    "INSERT INTO network.edge_nat_rules (edge_id, rule_number, rule_action, rule_ifname, rule_proto, "
    "rule_from_host, rule_dst_host, rule_dst_port, rule_nat_host, rule_nat_port) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6::cidr, $7::cidr, $8, $9::inet, $10)";

Result<void, DbError> insert_edge_nat_rule(Tx& tx, const NetworkEdgeNatRulesRow& r) {
  auto done = tx.exec(kInsertEdgeNatRule, r.edge_id, r.rule_number, r.rule_action, r.rule_ifname, r.rule_proto,
                      r.rule_from_host, r.rule_dst_host, r.rule_dst_port, r.rule_nat_host, r.rule_nat_port);
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

constexpr std::string_view kDeleteEdgeFilterRule =
    "DELETE FROM network.edge_filter_rules WHERE edge_id = $1::uuid AND rule_number = $2";

// A count of 0 is a success: no row had this edge and number.
Result<std::uint64_t, DbError> delete_edge_filter_rule(Tx& tx, std::string_view edge_id, std::int32_t rule_number) {
  return rows_affected(tx, kDeleteEdgeFilterRule, edge_id, rule_number);
}

constexpr std::string_view kDeleteEdgeNatRule =
    "DELETE FROM network.edge_nat_rules WHERE edge_id = $1::uuid AND rule_number = $2";

Result<std::uint64_t, DbError> delete_edge_nat_rule(Tx& tx, std::string_view edge_id, std::int32_t rule_number) {
  return rows_affected(tx, kDeleteEdgeNatRule, edge_id, rule_number);
}

// NO KEY UPDATE: two additions wait for each other, while the rules' own foreign key checks (KEY
// SHARE) and the deployment stamp do not wait for an addition.
constexpr std::string_view kLockEdgeForRules = "SELECT 1 FROM network.an_edge WHERE id = $1::uuid FOR NO KEY UPDATE";

// The lock is taken on the row found, so false also means that nothing is held and nothing makes a
// second addition wait.
Result<bool, DbError> lock_edge_for_rules(Tx& tx, std::string_view edge_id) {
  return rule_row_found(tx, kLockEdgeForRules, edge_id);
}

// The join on machine_id ties the port to this edge's VM; a port assigned only to another VM gives
// no row. A NULL slot gives none either, since NULL != 9 is not true in SQL.
constexpr std::string_view kEdgeHasRulePort =
    "SELECT 1 FROM network.an_edge e JOIN vm.vale_port_assignment vpa ON vpa.machine_id = e.vm_id "
    "WHERE e.id = $1::uuid AND vpa.port_id = $2 AND vpa.slot != 9";

Result<bool, DbError> edge_has_rule_port(Tx& tx, std::string_view edge_id, std::int32_t port_id) {
  return rule_row_found(tx, kEdgeHasRulePort, edge_id, port_id);
}

// Filter and NAT rules are numbered apart: with a filter rule 20 stored, this finds a row while
// kEdgeNatRuleExists may still find none for 20.
constexpr std::string_view kEdgeFilterRuleExists =
    "SELECT 1 FROM network.edge_filter_rules WHERE edge_id = $1::uuid AND rule_number = $2";

Result<bool, DbError> edge_filter_rule_exists(Tx& tx, std::string_view edge_id, std::int32_t rule_number) {
  return rule_row_found(tx, kEdgeFilterRuleExists, edge_id, rule_number);
}

constexpr std::string_view kEdgeNatRuleExists =
    "SELECT 1 FROM network.edge_nat_rules WHERE edge_id = $1::uuid AND rule_number = $2";

Result<bool, DbError> edge_nat_rule_exists(Tx& tx, std::string_view edge_id, std::int32_t rule_number) {
  return rule_row_found(tx, kEdgeNatRuleExists, edge_id, rule_number);
}

}  // namespace ndd::db::entities::edge
