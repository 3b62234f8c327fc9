/*
 * Builds the rule set sent to an edge. build_edge_rules_config reads the incarnation, then the NAT
 * rules, then the filter rules, turns each usable row into a JSON object keyed by its rule number,
 * and adds the fixed filter rules last. An unknown edge ends it after the first read. The pool
 * form runs the same function in a transaction of its own. The updates at the end store the
 * deployment stamp and the versions without assigning modified, on which the incarnation rests.
 */
#include "db/entities/edge/rules.hpp"

#include <array>
#include <string>
#include <utility>

#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::edge {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::edge";

// The first of `columns` that is NULL in `row`, or empty.
template <std::size_t N>
std::string_view null_column(const Row& row, const std::array<std::string_view, N>& columns) {
  // With several NULLs the order of `columns` decides which one is named. The view returned refers
  // to the caller's column text, string literals here, so it outlives the loop.
  for (auto c : columns)
    if (row.is_null(c)) return c;
  return {};
}

}  // namespace

Result<EdgeIncarnationRow, DbError> EdgeIncarnationRow::decode(const Row& row, std::string_view p) {
  // A NULL modified makes the incarnation NULL and fails this decode, so the whole rule set fails
  // rather than going out without a number.
  return decoding([&] { return EdgeIncarnationRow{field<std::int64_t>(row, p, "incarnation")}; });
}

Result<EdgeNatRuleRow, DbError> EdgeNatRuleRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeNatRuleRow r;
    r.rule_number = field<std::int32_t>(row, p, "rule_number");
    r.action_name = field<std::string>(row, p, "action_name");
    // Text rather than a number, since the query has already built the interface name from the
    // slot.
    r.slot = field<std::string>(row, p, "slot");
    r.proto_name = field<std::string>(row, p, "proto_name");
    r.rule_from_host = field<std::string>(row, p, "rule_from_host");
    r.rule_dst_host = field<std::string>(row, p, "rule_dst_host");
    r.rule_dst_port = field<std::int32_t>(row, p, "rule_dst_port");
    r.rule_nat_host = field<std::string>(row, p, "rule_nat_host");
    r.rule_nat_port = field<std::int32_t>(row, p, "rule_nat_port");
    return r;
  });
}

Result<EdgeFilterRuleRow, DbError> EdgeFilterRuleRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeFilterRuleRow r;
    r.rule_number = field<std::int32_t>(row, p, "rule_number");
    r.action_name = field<std::string>(row, p, "action_name");
    r.direction = field<std::string>(row, p, "direction");
    r.slot = field<std::string>(row, p, "slot");
    r.proto_name = field<std::string>(row, p, "proto_name");
    r.rule_from_host = field<std::string>(row, p, "rule_from_host");
    r.rule_dst_host = field<std::string>(row, p, "rule_dst_host");
    r.rule_dst_port = field<std::int32_t>(row, p, "rule_dst_port");
    r.rule_log = field<std::optional<bool>>(row, p, "rule_log");
    return r;
  });
}

// The rule number is not part of the object; build_edge_rules_config uses it as the key under
// which the object is stored.
nlohmann::json nat_rule_object(const EdgeNatRuleRow& rule) {
  nlohmann::json o = nlohmann::json::object();
  o["action"] = rule.action_name;
  o["iface"] = rule.slot;
  o["proto"] = rule.proto_name;
  o["from"] = rule.rule_from_host;
  o["to"] = rule.rule_dst_host;
  o["nat_at"] = rule.rule_nat_host;
  // Only a port redirect of TCP or UDP carries ports; the texts are compared as stored.
  if ((rule.proto_name == "tcp" || rule.proto_name == "udp") && rule.action_name == "RDR") {
    // A "tcp" rule with action "RDR" gets both ports. One with proto "ip", or with the action
    // spelled "rdr", gets neither, even if its row holds ports.
    o["dst_port"] = rule.rule_dst_port;
    o["nat_port"] = rule.rule_nat_port;
  }
  return o;
}

nlohmann::json filter_rule_object(const EdgeFilterRuleRow& rule) {
  nlohmann::json o = nlohmann::json::object();
  o["action"] = rule.action_name;
  // A NULL flag is sent as false, so the key is present in each filter object.
  o["log"] = rule.rule_log.value_or(false);
  o["direction"] = rule.direction;
  o["iface"] = rule.slot;
  o["from"] = rule.rule_from_host;
  o["to"] = rule.rule_dst_host;
  // Sent whatever the protocol and also when 0, unlike the ports of a NAT rule.
  o["rule_dst_port"] = rule.rule_dst_port;
  // An "ip" rule is sent without the key, the same form that built-in rules 10 and 11 take.
  if (rule.proto_name != "ip") o["proto"] = rule.proto_name;
  return o;
}

void add_builtin_filter_rules(nlohmann::json& fw) {
  // Everything on vtnet4 is blocked but the management host's ssh in and AMQP and HTTPS out.
  const auto rule = [](const char* action, const char* direction, const char* proto,
                       const char* from, const char* to, int port) {
    // Each inner pair starts with a string, which makes nlohmann::json build an object from the
    // list and not an array of arrays.
    nlohmann::json o = {{"action", action}, {"direction", direction}, {"iface", "vtnet4"},
                        {"from", from},     {"to", to},               {"rule_dst_port", port}};
    // A null pointer must not reach the assignment, which would build a string from it; the key is
    // left out instead.
    if (proto != nullptr) o["proto"] = proto;
    return o;
  };
  fw["10"] = rule("block", "in", nullptr, "any", "any", 0);
  fw["11"] = rule("block", "out", nullptr, "any", "any", 0);
  fw["15"] = rule("pass", "in", "tcp", "0.9.0.250", "any", 222);
  fw["16"] = rule("pass", "out", "tcp", "any", "0.9.0.250", 5672);
  fw["17"] = rule("pass", "out", "tcp", "any", "0.9.0.250", 443);
}

// The same expression as in rule_list.cpp. Both have to round alike, or the incarnation listed to
// the owner and the one sent to the edge would differ for one modified value.
constexpr std::string_view kEdgeIncarnation =
    "SELECT ((extract(epoch FROM ae.modified)) * 10)::bigint AS incarnation\n"
    "FROM network.an_edge ae\n"
    "WHERE id = $1::uuid";

// The rule's own edge is `ae` (ae.id = enr.edge_id): otherwise a port assigned to the VMs of
// two edges would bring the other edge's slot into this rule set.
constexpr std::string_view kEdgeNatRules =
    "SELECT enr.rule_number::integer, ena.name AS action_name, "
    "'vtnet' || vpa.slot - 5 AS slot, ep.name AS proto_name, enr.rule_from_host::text, "
    "enr.rule_dst_host::text, enr.rule_dst_port, host(enr.rule_nat_host) AS rule_nat_host, "
    "enr.rule_nat_port "
    "FROM network.edge_nat_rules enr, network.edge_nat_action ena, network.edge_proto ep, "
    "vm.vale_port_assignment vpa, network.an_edge ae "
    "WHERE edge_id = $1::uuid AND ae.id = enr.edge_id AND ena.id = enr.rule_action "
    "AND ep.id = enr.rule_proto AND vpa.machine_id = ae.vm_id AND enr.rule_ifname = vpa.port_id";

// Subtraction binds tighter than ||, so slot 5 becomes vtnet0 and slot 9 becomes vtnet4, the
// interface of the built-in rules. The inner joins drop a rule whose action, direction or protocol
// has no row, or whose port is not assigned to the edge's VM; such a rule never reaches the loop
// and so logs no WARN.
constexpr std::string_view kEdgeFilterRules =
    "SELECT efr.rule_number::integer, efa.name AS action_name, ed.name AS direction, "
    "'vtnet' || vpa.slot - 5 AS slot, ep.name AS proto_name, efr.rule_from_host::text, "
    "efr.rule_dst_host::text, efr.rule_dst_port, efr.rule_log "
    "FROM network.edge_filter_rules efr, network.edge_fw_action efa, network.edge_proto ep, "
    "network.edge_direction ed, vm.vale_port_assignment vpa, network.an_edge ae "
    "WHERE edge_id = $1::uuid AND ae.id = efr.edge_id AND ed.id = efr.rule_direction "
    "AND efa.id = efr.rule_action AND ep.id = efr.rule_proto AND vpa.machine_id = ae.vm_id "
    "AND efr.rule_ifname = vpa.port_id";

Result<std::optional<EdgeRulesConfig>, DbError> build_edge_rules_config(Tx& tx,
                                                                        std::string_view edge_id) {
  // Columns whose NULL costs only the one rule. A NULL in another column that decode requires,
  // such as a name from a lookup table, still fails the whole set; rule_log is left out because it
  // may be NULL.
  static constexpr std::array<std::string_view, 5> kNatNeeded = {
      "rule_from_host", "rule_dst_host", "rule_dst_port", "rule_nat_host", "rule_nat_port"};
  static constexpr std::array<std::string_view, 3> kFilterNeeded = {
      "rule_from_host", "rule_dst_host", "rule_dst_port"};
  auto incarnation = read_one<EdgeIncarnationRow>(tx, kEdgeIncarnation, edge_id);
  if (!incarnation) return unexpected(std::move(incarnation.error()));
  // No such edge: a success without a value, told apart from the failed read above. The rule
  // queries are not run.
  if (!*incarnation) return std::optional<EdgeRulesConfig>{};
  EdgeRulesConfig config;
  config.incarnation = (*incarnation)->incarnation;

  auto nat = tx.query(kEdgeNatRules, edge_id);
  if (!nat) return unexpected(nat.error());
  for (const Row& row : *nat) {
    // One broken rule must not keep the edge from getting all the others.
    if (auto missing = null_column(row, kNatNeeded); !missing.empty()) {
      // The number is taken as raw text because the row is not decoded yet and the number itself
      // may be NULL.
      NLOG_WARN(kLogTarget, "build_edge_rules_config: edge {} NAT rule {} has no {}, skipping it", edge_id,
                row.raw("rule_number").value_or("NULL"), missing);
      continue;
    }
    auto rule = EdgeNatRuleRow::decode(row);
    // Unlike a NULL found above, a value that cannot be decoded ends the build, and no partial set
    // is returned.
    if (!rule) return unexpected(std::move(rule.error()));
    // One object remains per number: a later row with the same number replaces the earlier one.
    config.nat[std::to_string(rule->rule_number)] = nat_rule_object(*rule);
  }

  auto filter = tx.query(kEdgeFilterRules, edge_id);
  if (!filter) return unexpected(filter.error());
  for (const Row& row : *filter) {
    if (auto missing = null_column(row, kFilterNeeded); !missing.empty()) {
      NLOG_WARN(kLogTarget, "build_edge_rules_config: edge {} filter rule {} has no {}, skipping it", edge_id,
                row.raw("rule_number").value_or("NULL"), missing);
      continue;
    }
    auto rule = EdgeFilterRuleRow::decode(row);
    if (!rule) return unexpected(std::move(rule.error()));
    config.fw[std::to_string(rule->rule_number)] = filter_rule_object(*rule);
  }
  // Has to follow the loop. Run before it, a stored rule numbered 10 would overwrite the built-in
  // block of incoming traffic on vtnet4.
  add_builtin_filter_rules(config.fw);
  return std::optional<EdgeRulesConfig>(std::move(config));
}

boost::asio::awaitable<Result<std::optional<EdgeRulesConfig>, DbError>> build_edge_rules_config(
    PgPool& pool, std::string edge_id) {
  TxOptions options;
  // PostgreSQL then uses one snapshot for all statements of the transaction. With a snapshot per
  // statement, a change committed after the first read could pair new rules with the old
  // incarnation.
  options.isolation = Isolation::RepeatableRead;
  // edge_id is taken by value and so lives in the coroutine frame; the reference in the lambda
  // stays valid while the transaction is awaited. With a view parameter, the caller's text could
  // be gone by then.
  co_return co_await pool.tx(
      [&edge_id](Tx& tx) { return build_edge_rules_config(tx, edge_id); }, std::move(options));
}

// now() is the start of the transaction, so in a long one the stamp is earlier than the moment
// this statement runs.
constexpr std::string_view kSetDeployTs =
    "UPDATE network.an_edge SET deploy_ts = now() WHERE id = $1::uuid";
constexpr std::string_view kClearDeployTs =
    "UPDATE network.an_edge SET deploy_ts = NULL WHERE id = $1::uuid";

Result<std::uint64_t, DbError> set_edge_deploy_ts(Tx& tx, std::string_view edge_id, bool deployed) {
  // Clearing writes NULL, which the port rows read back as an absent deploy_ts.
  return rows_affected(tx, deployed ? kSetDeployTs : kClearDeployTs, edge_id);
}

constexpr std::string_view kSetEdgeVersions =
    "UPDATE network.an_edge SET base_version = $1, ctrl_version = $2 WHERE id = $3::uuid";

Result<std::uint64_t, DbError> set_edge_versions(Tx& tx, std::string_view edge_id, std::int64_t base_version,
                                                 std::int64_t ctrl_version) {
  // Arguments follow the statement's placeholders, not this function's parameters: the versions
  // are $1 and $2, the edge id comes last as $3.
  return rows_affected(tx, kSetEdgeVersions, base_version, ctrl_version, edge_id);
}

}  // namespace ndd::db::entities::edge
