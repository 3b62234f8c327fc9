// An edge router's rule set as its agent receives it: the incarnation number and the NAT and
// packet-filter rules of network.an_edge, rendered as JSON, with the built-in filter rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db {
class PgPool;
}

namespace ndd::db::entities::edge {

// network.an_edge.modified in tenths of a second since the epoch.
struct EdgeIncarnationRow {
  std::int64_t incarnation = 0;

  static Result<EdgeIncarnationRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct EdgeNatRuleRow {
  std::int32_t rule_number = 0;
  std::string action_name;
  std::string slot;  // interface name inside the edge: "vtnet" and the port's slot minus 5
  std::string proto_name;
  std::string rule_from_host;  // cidr text, "address/len"
  std::string rule_dst_host;
  std::int32_t rule_dst_port = 0;
  std::string rule_nat_host;  // bare address
  std::int32_t rule_nat_port = 0;

  static Result<EdgeNatRuleRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct EdgeFilterRuleRow {
  std::int32_t rule_number = 0;
  std::string action_name;
  std::string direction;
  std::string slot;
  std::string proto_name;
  std::string rule_from_host;
  std::string rule_dst_host;
  std::int32_t rule_dst_port = 0;
  std::optional<bool> rule_log;

  static Result<EdgeFilterRuleRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// What the bootstrap reply and the edge-deploy-rules command carry under params.data. The two
// maps are keyed by the rule number's decimal text; nlohmann::json objects keep their keys in
// byte order of the text, which is the order the agent receives ("10", "100", "11", ...).
struct EdgeRulesConfig {
  std::int64_t incarnation = 0;
  nlohmann::json nat = nlohmann::json::object();
  nlohmann::json fw = nlohmann::json::object();
};

// The rule objects as the agent reads them.
nlohmann::json nat_rule_object(const EdgeNatRuleRow& rule);
nlohmann::json filter_rule_object(const EdgeFilterRuleRow& rule);
// Puts the five fixed filter rules ("10", "11", "15", "16", "17") into `fw`, replacing stored
// rules of those numbers.
void add_builtin_filter_rules(nlohmann::json& fw);

// The rule set of edge `edge_id` (UUID text; other text fails the first statement), nullopt when
// no edge has that id. The three reads should share one snapshot so that the incarnation matches
// the rules: run it in a REPEATABLE READ transaction, as the pool form below does. A stored rule
// whose port or host is NULL is left out with a WARN rather than failing the whole set.
Result<std::optional<EdgeRulesConfig>, DbError> build_edge_rules_config(Tx& tx,
                                                                        std::string_view edge_id);

// The same in a REPEATABLE READ transaction of its own on `pool`.
boost::asio::awaitable<Result<std::optional<EdgeRulesConfig>, DbError>> build_edge_rules_config(
    PgPool& pool, std::string edge_id);

// deploy_ts = now() (or NULL when not `deployed`); the rows changed, 0 for an unknown edge.
Result<std::uint64_t, DbError> set_edge_deploy_ts(Tx& tx, std::string_view edge_id, bool deployed);

// The software versions edge `edge_id` reports of itself; the rows changed, 0 for an unknown edge.
Result<std::uint64_t, DbError> set_edge_versions(Tx& tx, std::string_view edge_id, std::int64_t base_version,
                                                 std::int64_t ctrl_version);

}  // namespace ndd::db::entities::edge
