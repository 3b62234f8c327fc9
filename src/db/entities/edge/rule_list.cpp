/*
 * Reads an edge's incarnation and rules for listing, one statement per function in the caller's
 * transaction. The read helpers hand rows to the decode of the row type, which looks columns up by
 * name, so an alias in the SQL and the string in decode must change together. As these are
 * separate statements, a commit between them can make incarnation and rules disagree unless the
 * transaction keeps one snapshot.
 */
#include "db/entities/edge/rule_list.hpp"

#include <string>

namespace ndd::db::entities::edge {

namespace {

// Gives read_one a type to decode into; callers of fetch_edge_incarnation get the bare number.
struct IncarnationRow {
  std::int64_t incarnation = 0;
  static Result<IncarnationRow, DbError> decode(const Row& row, std::string_view p = {}) {
    return decoding([&] { return IncarnationRow{field<std::int64_t>(row, p, "incarnation")}; });
  }
};

// The cast to bigint rounds to the nearest tenth: a modified of 1000.26 seconds gives 10002.6 and
// so 10003. Two changes within the same tenth can therefore share one incarnation.
constexpr std::string_view kEdgeIncarnation =
    "SELECT ((extract(epoch FROM ae.modified)) * 10)::bigint AS incarnation FROM network.an_edge ae "
    "WHERE id = $1::uuid";

constexpr std::string_view kListEdgeNatRules =
    "SELECT enr.rule_number, enr.rule_action, enr.rule_ifname, enr.rule_proto, "
    "enr.rule_from_host::text AS rule_from_host, enr.rule_dst_host::text AS rule_dst_host, enr.rule_dst_port, "
    "host(enr.rule_nat_host) AS rule_nat_host, enr.rule_nat_port, n.id AS rule_network_id, "
    "n.name AS rule_network_name "
    "FROM network.edge_nat_rules enr, network.vale_port vp, network.network_instance n "
    "WHERE vp.id = enr.rule_ifname AND vp.network_id = n.id AND edge_id = $1::uuid";

// The path runs from rule_ifname to the port and on to its network. The VM's port assignments play
// no part, so a rule stays listed after its port is taken from the edge's VM, while
// kEdgeFilterRules in rules.cpp no longer returns it.
constexpr std::string_view kListEdgeFilterRules =
    "SELECT efr.rule_number, efr.rule_action, efr.rule_direction, efr.rule_ifname, efr.rule_proto, "
    "efr.rule_from_host::text AS rule_from_host, efr.rule_from_port, efr.rule_dst_host::text AS rule_dst_host, "
    "efr.rule_dst_port, efr.rule_log, n.id AS rule_network_id, n.name AS rule_network_name "
    "FROM network.edge_filter_rules efr, network.vale_port vp, network.network_instance n "
    "WHERE vp.id = efr.rule_ifname AND vp.network_id = n.id AND edge_id = $1::uuid";

}  // namespace

Result<EdgeNatRuleListRow, DbError> EdgeNatRuleListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeNatRuleListRow r;
    // Read as 16 bits because the query selects the column without a cast; the queries in
    // rules.cpp cast it to integer and are read as 32 bits. Cast and field type have to be changed
    // together.
    r.rule_number = field<std::int16_t>(row, p, "rule_number");
    r.rule_action = field<std::int32_t>(row, p, "rule_action");
    r.rule_ifname = field<std::int32_t>(row, p, "rule_ifname");
    r.rule_proto = field<std::int32_t>(row, p, "rule_proto");
    r.rule_from_host = field<std::string>(row, p, "rule_from_host");
    r.rule_dst_host = field<std::string>(row, p, "rule_dst_host");
    r.rule_dst_port = field<std::int32_t>(row, p, "rule_dst_port");
    r.rule_nat_host = field<std::string>(row, p, "rule_nat_host");
    r.rule_nat_port = field<std::int32_t>(row, p, "rule_nat_port");
    r.rule_network_id = field<std::int32_t>(row, p, "rule_network_id");
    r.rule_network_name = field<std::string>(row, p, "rule_network_name");
    return r;
  });
}

Result<EdgeFilterRuleListRow, DbError> EdgeFilterRuleListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeFilterRuleListRow r;
    r.rule_number = field<std::int16_t>(row, p, "rule_number");
    r.rule_action = field<std::int32_t>(row, p, "rule_action");
    r.rule_direction = field<std::int32_t>(row, p, "rule_direction");
    r.rule_ifname = field<std::int32_t>(row, p, "rule_ifname");
    r.rule_proto = field<std::int32_t>(row, p, "rule_proto");
    r.rule_from_host = field<std::string>(row, p, "rule_from_host");
    r.rule_from_port = field<std::int32_t>(row, p, "rule_from_port");
    r.rule_dst_host = field<std::string>(row, p, "rule_dst_host");
    r.rule_dst_port = field<std::int32_t>(row, p, "rule_dst_port");
    // The one column here that may be NULL: it becomes an empty optional. A NULL in another column
    // fails the decode, and with it the list.
    r.rule_log = field<std::optional<bool>>(row, p, "rule_log");
    r.rule_network_id = field<std::int32_t>(row, p, "rule_network_id");
    r.rule_network_name = field<std::string>(row, p, "rule_network_name");
    return r;
  });
}

Result<std::optional<std::int64_t>, DbError> fetch_edge_incarnation(Tx& tx, std::string_view edge_id) {
  auto row = read_one<IncarnationRow>(tx, kEdgeIncarnation, edge_id);
  if (!row) return unexpected(std::move(row.error()));
  // The outer test above was for a failed read; this one is for a read that found no edge, which
  // is a success without a value.
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>((*row)->incarnation);
}

Result<std::vector<EdgeNatRuleListRow>, DbError> list_edge_nat_rules(Tx& tx, std::string_view edge_id) {
  return read_all<EdgeNatRuleListRow>(tx, kListEdgeNatRules, edge_id);
}

Result<std::vector<EdgeFilterRuleListRow>, DbError> list_edge_filter_rules(Tx& tx, std::string_view edge_id) {
  return read_all<EdgeFilterRuleListRow>(tx, kListEdgeFilterRules, edge_id);
}

}  // namespace ndd::db::entities::edge
