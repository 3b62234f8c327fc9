// edge-add-nat-rule: stores one NAT rule of an edge router; the router gets it with its next
// rules deployment. The rule's port must be one of the edge's own VM, its ports real port numbers
// and its number one the edge does not use yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeAddNatRuleParams {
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

  static constexpr auto kFields =
      params::record<EdgeAddNatRuleParams>(
          "Params", params::field("edge_id", &EdgeAddNatRuleParams::edge_id),
          params::field("rule_number", &EdgeAddNatRuleParams::rule_number, &params::deserialize_i32_from_int_or_string),
          params::field("rule_action", &EdgeAddNatRuleParams::rule_action, &params::deserialize_i32_from_int_or_string),
          params::field("rule_ifname", &EdgeAddNatRuleParams::rule_ifname, &params::deserialize_i32_from_int_or_string),
          params::field("rule_proto", &EdgeAddNatRuleParams::rule_proto, &params::deserialize_i32_from_int_or_string),
          params::field("rule_from_host", &EdgeAddNatRuleParams::rule_from_host),
          params::field("rule_dst_host", &EdgeAddNatRuleParams::rule_dst_host),
          params::field("rule_dst_port", &EdgeAddNatRuleParams::rule_dst_port,
                        &params::deserialize_i32_from_int_or_string),
          params::field("rule_nat_host", &EdgeAddNatRuleParams::rule_nat_host),
          params::field("rule_nat_port", &EdgeAddNatRuleParams::rule_nat_port,
                        &params::deserialize_i32_from_int_or_string))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_add_nat_rule(frame::RouteContext& ctx, EdgeAddNatRuleParams params);
// Its route row, "edge-add-nat-rule".
extern const frame::RouteRow kEdgeAddNatRuleRoute;

}  // namespace ndd::methods::edge
