// edge-remove-nat-rule: deletes the stored NAT rule of one number from an edge router's rule set;
// the router loses it with its next rules deployment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeRemoveNatRuleParams {
  std::string edge_id;
  std::int32_t rule_number = 0;

  static constexpr auto kFields =
      params::record<EdgeRemoveNatRuleParams>(
          "Params", params::field("edge_id", &EdgeRemoveNatRuleParams::edge_id),
          params::field("rule_number", &EdgeRemoveNatRuleParams::rule_number,
                        &params::deserialize_i32_from_int_or_string))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_remove_nat_rule(frame::RouteContext& ctx,
                                                                 EdgeRemoveNatRuleParams params);
// Its route row, "edge-remove-nat-rule".
extern const frame::RouteRow kEdgeRemoveNatRuleRoute;

}  // namespace ndd::methods::edge
