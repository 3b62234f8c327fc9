#include "db/entities/edge/rules.hpp"

#include <array>
#include <string>

#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::edge {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::db::entities::edge";

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

// An optional column the statement does not return reads as absent, like a NULL.
template <class T>
std::optional<T> opt(const Row& row, const std::string& name) {
  if (!row.has_column(name)) return std::nullopt;
  return row.get<std::optional<T>>(name);
}

// The first of `columns` that is NULL in `row`, or empty.
template <std::size_t N>
std::string_view null_column(const Row& row, const std::array<std::string_view, N>& columns) {
  for (auto c : columns)
    if (row.is_null(c)) return c;
  return {};
}

}  // namespace

EdgeIncarnationRow EdgeIncarnationRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int64_t>(col(p, "incarnation"))};
}

EdgeNatRuleRow EdgeNatRuleRow::decode(const Row& row, std::string_view p) {
  EdgeNatRuleRow r;
  r.rule_number = row.get<std::int32_t>(col(p, "rule_number"));
  r.action_name = row.get<std::string>(col(p, "action_name"));
  r.slot = row.get<std::string>(col(p, "slot"));
  r.proto_name = row.get<std::string>(col(p, "proto_name"));
  r.rule_from_host = row.get<std::string>(col(p, "rule_from_host"));
  r.rule_dst_host = row.get<std::string>(col(p, "rule_dst_host"));
  r.rule_dst_port = row.get<std::int32_t>(col(p, "rule_dst_port"));
  r.rule_nat_host = row.get<std::string>(col(p, "rule_nat_host"));
  r.rule_nat_port = row.get<std::int32_t>(col(p, "rule_nat_port"));
  return r;
}

EdgeFilterRuleRow EdgeFilterRuleRow::decode(const Row& row, std::string_view p) {
  EdgeFilterRuleRow r;
  r.rule_number = row.get<std::int32_t>(col(p, "rule_number"));
  r.action_name = row.get<std::string>(col(p, "action_name"));
  r.direction = row.get<std::string>(col(p, "direction"));
  r.slot = row.get<std::string>(col(p, "slot"));
  r.proto_name = row.get<std::string>(col(p, "proto_name"));
  r.rule_from_host = row.get<std::string>(col(p, "rule_from_host"));
  r.rule_dst_host = row.get<std::string>(col(p, "rule_dst_host"));
  r.rule_dst_port = row.get<std::int32_t>(col(p, "rule_dst_port"));
  r.rule_log = opt<bool>(row, col(p, "rule_log"));
  return r;
}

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
    o["dst_port"] = rule.rule_dst_port;
    o["nat_port"] = rule.rule_nat_port;
  }
  return o;
}

nlohmann::json filter_rule_object(const EdgeFilterRuleRow& rule) {
  nlohmann::json o = nlohmann::json::object();
  o["action"] = rule.action_name;
  o["log"] = rule.rule_log.value_or(false);
  o["direction"] = rule.direction;
  o["iface"] = rule.slot;
  o["from"] = rule.rule_from_host;
  o["to"] = rule.rule_dst_host;
  o["rule_dst_port"] = rule.rule_dst_port;
  if (rule.proto_name != "ip") o["proto"] = rule.proto_name;
  return o;
}

void add_builtin_filter_rules(nlohmann::json& fw) {
  // Everything on vtnet4 is blocked but the management host's ssh in and AMQP and HTTPS out.
  const auto rule = [](const char* action, const char* direction, const char* proto,
                       const char* from, const char* to, int port) {
    nlohmann::json o = {{"action", action}, {"direction", direction}, {"iface", "vtnet4"},
                        {"from", from},     {"to", to},               {"rule_dst_port", port}};
    if (proto != nullptr) o["proto"] = proto;
    return o;
  };
  fw["10"] = rule("block", "in", nullptr, "any", "any", 0);
  fw["11"] = rule("block", "out", nullptr, "any", "any", 0);
  fw["15"] = rule("pass", "in", "tcp", "0.9.0.250", "any", 222);
  fw["16"] = rule("pass", "out", "tcp", "any", "0.9.0.250", 5672);
  fw["17"] = rule("pass", "out", "tcp", "any", "0.9.0.250", 443);
}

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
  static constexpr std::array<std::string_view, 5> kNatNeeded = {
      "rule_from_host", "rule_dst_host", "rule_dst_port", "rule_nat_host", "rule_nat_port"};
  static constexpr std::array<std::string_view, 3> kFilterNeeded = {
      "rule_from_host", "rule_dst_host", "rule_dst_port"};
  try {
    auto incarnation = tx.query(kEdgeIncarnation, edge_id);
    if (!incarnation) return unexpected(incarnation.error());
    if (incarnation->empty()) return std::optional<EdgeRulesConfig>{};
    EdgeRulesConfig config;
    config.incarnation = EdgeIncarnationRow::decode((*incarnation)[0]).incarnation;

    auto nat = tx.query(kEdgeNatRules, edge_id);
    if (!nat) return unexpected(nat.error());
    for (const Row& row : *nat) {
      // One broken rule must not keep the edge from getting all the others.
      if (auto missing = null_column(row, kNatNeeded); !missing.empty()) {
        NLOG_WARN(kTarget, "build_edge_rules_config: edge {} NAT rule {} has no {}, skipping it",
                  edge_id, row.raw("rule_number").value_or("NULL"), missing);
        continue;
      }
      const auto rule = EdgeNatRuleRow::decode(row);
      config.nat[std::to_string(rule.rule_number)] = nat_rule_object(rule);
    }

    auto filter = tx.query(kEdgeFilterRules, edge_id);
    if (!filter) return unexpected(filter.error());
    for (const Row& row : *filter) {
      if (auto missing = null_column(row, kFilterNeeded); !missing.empty()) {
        NLOG_WARN(kTarget, "build_edge_rules_config: edge {} filter rule {} has no {}, skipping it",
                  edge_id, row.raw("rule_number").value_or("NULL"), missing);
        continue;
      }
      const auto rule = EdgeFilterRuleRow::decode(row);
      config.fw[std::to_string(rule.rule_number)] = filter_rule_object(rule);
    }
    add_builtin_filter_rules(config.fw);
    return std::optional<EdgeRulesConfig>(std::move(config));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

boost::asio::awaitable<Result<std::optional<EdgeRulesConfig>, DbError>> build_edge_rules_config(
    PgPool& pool, std::string edge_id) {
  TxOptions options;
  options.isolation = Isolation::RepeatableRead;
  co_return co_await pool.tx(
      [&edge_id](Tx& tx) { return build_edge_rules_config(tx, edge_id); }, std::move(options));
}

constexpr std::string_view kSetDeployTs =
    "UPDATE network.an_edge SET deploy_ts = now() WHERE id = $1::uuid";
constexpr std::string_view kClearDeployTs =
    "UPDATE network.an_edge SET deploy_ts = NULL WHERE id = $1::uuid";

Result<std::uint64_t, DbError> set_edge_deploy_ts(Tx& tx, std::string_view edge_id, bool deployed) {
  auto rows = tx.execute(deployed ? kSetDeployTs : kClearDeployTs, edge_id);
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

}  // namespace ndd::db::entities::edge
