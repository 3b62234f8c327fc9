// edge-add-fw-rule: stores one packet-filter rule of an edge router; the router gets it with its
// next rules deployment. The rule's port must be one of the edge's own VM, its ports real port
// numbers and its number one the edge does not use yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeAddFwRuleParams {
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
  std::optional<std::int32_t> rule_log;  // absent or null: not given

  static constexpr auto kFields =
      params::record<EdgeAddFwRuleParams>(
          "Params", params::field("edge_id", &EdgeAddFwRuleParams::edge_id),
          params::field("rule_number", &EdgeAddFwRuleParams::rule_number, &params::deserialize_i32_from_int_or_string),
          params::field("rule_action", &EdgeAddFwRuleParams::rule_action, &params::deserialize_i32_from_int_or_string),
          params::field("rule_direction", &EdgeAddFwRuleParams::rule_direction,
                        &params::deserialize_i32_from_int_or_string),
          params::field("rule_ifname", &EdgeAddFwRuleParams::rule_ifname, &params::deserialize_i32_from_int_or_string),
          params::field("rule_proto", &EdgeAddFwRuleParams::rule_proto, &params::deserialize_i32_from_int_or_string),
          params::field("rule_from_host", &EdgeAddFwRuleParams::rule_from_host),
          params::field("rule_from_port", &EdgeAddFwRuleParams::rule_from_port,
                        &params::deserialize_i32_from_int_or_string),
          params::field("rule_dst_host", &EdgeAddFwRuleParams::rule_dst_host),
          params::field("rule_dst_port", &EdgeAddFwRuleParams::rule_dst_port,
                        &params::deserialize_i32_from_int_or_string),
          params::field("rule_log", &EdgeAddFwRuleParams::rule_log))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_add_fw_rule(frame::RouteContext& ctx, EdgeAddFwRuleParams params);
// Its route row, "edge-add-fw-rule".
extern const frame::RouteRow kEdgeAddFwRuleRoute;

}  // namespace ndd::methods::edge
