// An edge router's stored filter and NAT rules as its owner adds and removes them: the rows of
// network.edge_filter_rules and network.edge_nat_rules, and what a new rule must agree with (a port
// of the edge's own VM, a number the edge does not use yet).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::edge {

// A filter rule as it is written; the hosts are cidr text.
struct NetworkEdgeFilterRulesRow {
  std::string edge_id;
  std::int32_t rule_number = 0;
  std::int32_t rule_action = 0;
  std::int32_t rule_direction = 0;
  std::int32_t rule_ifname = 0;
  std::int32_t rule_proto = 0;
  std::string rule_from_host;
  std::int32_t rule_from_port = 0;
  std::string rule_dst_host;
  std::int32_t rule_dst_port = 0;
  std::optional<bool> rule_log;
};

// A NAT rule as it is written; the hosts are cidr text, the translated host inet text.
struct NetworkEdgeNatRulesRow {
  std::string edge_id;
  std::int32_t rule_number = 0;
  std::int32_t rule_action = 0;
  std::int32_t rule_ifname = 0;
  std::int32_t rule_proto = 0;
  std::string rule_from_host;
  std::string rule_dst_host;
  std::int32_t rule_dst_port = 0;
  std::string rule_nat_host;
  std::int32_t rule_nat_port = 0;
};

Result<void, DbError> insert_edge_filter_rule(Tx& tx, const NetworkEdgeFilterRulesRow& rule);
Result<void, DbError> insert_edge_nat_rule(Tx& tx, const NetworkEdgeNatRulesRow& rule);

// Every row of that number goes; how many went.
Result<std::uint64_t, DbError> delete_edge_filter_rule(Tx& tx, std::string_view edge_id, std::int32_t rule_number);
Result<std::uint64_t, DbError> delete_edge_nat_rule(Tx& tx, std::string_view edge_id, std::int32_t rule_number);

// Holds the edge's row until the transaction ends, so that two additions to one edge decide its
// free rule numbers one after the other; false for an edge that is gone.
Result<bool, DbError> lock_edge_for_rules(Tx& tx, std::string_view edge_id);

// Whether `port_id` is a port of the edge's own VM outside its management slot (9), the ports the
// edge's details list.
Result<bool, DbError> edge_has_rule_port(Tx& tx, std::string_view edge_id, std::int32_t port_id);

// Whether the edge has a filter (NAT) rule of that number already.
Result<bool, DbError> edge_filter_rule_exists(Tx& tx, std::string_view edge_id, std::int32_t rule_number);
Result<bool, DbError> edge_nat_rule_exists(Tx& tx, std::string_view edge_id, std::int32_t rule_number);

}  // namespace ndd::db::entities::edge
