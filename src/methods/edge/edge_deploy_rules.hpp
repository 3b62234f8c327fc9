// edge-deploy-rules: sends one running edge router the whole rule set the database holds for it
// (its NAT and filter rules and the fixed rules guarding its management port). The router's
// answer, taken only from that edge, stamps the deployment and answers the client.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeDeployRulesParams {
  std::string edge_id;

  static constexpr auto kFields =
      params::record<EdgeDeployRulesParams>("Params", params::field("edge_id", &EdgeDeployRulesParams::edge_id))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_deploy_rules(frame::RouteContext& ctx, EdgeDeployRulesParams params);
// Its route row, "edge-deploy-rules".
extern const frame::RouteRow kEdgeDeployRulesRoute;

}  // namespace ndd::methods::edge
