// edge-remove-fw-rule: deletes the stored packet-filter rule of one number from an edge router's
// rule set; the router loses it with its next rules deployment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeRemoveFwRuleParams {
  std::string edge_id;
  std::int32_t rule_number = 0;

  static constexpr auto kFields =
      params::record<EdgeRemoveFwRuleParams>(
          "Params", params::field("edge_id", &EdgeRemoveFwRuleParams::edge_id),
          params::field("rule_number", &EdgeRemoveFwRuleParams::rule_number,
                        &params::deserialize_i32_from_int_or_string))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_remove_fw_rule(frame::RouteContext& ctx,
                                                                EdgeRemoveFwRuleParams params);
// Its route row, "edge-remove-fw-rule".
extern const frame::RouteRow kEdgeRemoveFwRuleRoute;

}  // namespace ndd::methods::edge
