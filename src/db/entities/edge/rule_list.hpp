// An edge router's stored rules as its owner lists them: the incarnation and every filter and NAT
// rule whose port and network exist, with the port's id and its network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"

namespace ndd::db::entities::edge {

struct EdgeNatRuleListRow {
  std::int16_t rule_number = 0;
  std::int32_t rule_action = 0;
  std::int32_t rule_ifname = 0;  // the edge's port in network.vale_port
  std::int32_t rule_proto = 0;
  std::string rule_from_host;  // with prefix length
  std::string rule_dst_host;
  std::int32_t rule_dst_port = 0;
  std::string rule_nat_host;  // bare address
  std::int32_t rule_nat_port = 0;
  std::int32_t rule_network_id = 0;
  std::string rule_network_name;

  static Result<EdgeNatRuleListRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct EdgeFilterRuleListRow {
  std::int16_t rule_number = 0;
  std::int32_t rule_action = 0;
  std::int32_t rule_direction = 0;
  std::int32_t rule_ifname = 0;
  std::int32_t rule_proto = 0;
  std::string rule_from_host;
  std::int32_t rule_from_port = 0;
  std::string rule_dst_host;
  std::int32_t rule_dst_port = 0;
  std::optional<bool> rule_log;
  std::int32_t rule_network_id = 0;
  std::string rule_network_name;

  static Result<EdgeFilterRuleListRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// network.an_edge.modified in tenths of a second since the epoch; nullopt for an unknown edge, a
// decoding failure for a NULL one.
Result<std::optional<std::int64_t>, DbError> fetch_edge_incarnation(Tx& tx, std::string_view edge_id);

// The rules of edge `edge_id` (UUID text), in the database's order; a row that cannot be decoded
// fails the whole list.
Result<std::vector<EdgeNatRuleListRow>, DbError> list_edge_nat_rules(Tx& tx, std::string_view edge_id);
Result<std::vector<EdgeFilterRuleListRow>, DbError> list_edge_filter_rules(Tx& tx, std::string_view edge_id);

}  // namespace ndd::db::entities::edge
