// cluster-node-enable: the cluster management service enables one node (`node_ID`, its id as decimal text); its answer
// is the method's value.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::cluster {

struct ClusterNodeEnableParams {
  std::string node_ID;

  static constexpr auto kFields =
      params::record<ClusterNodeEnableParams>("Params", params::field("node_ID", &ClusterNodeEnableParams::node_ID))
          .positional_in_full();
  // Letters, digits and underscores only (the node id reported as `node_id`).
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> cluster_node_enable(frame::RouteContext& ctx,
                                                                     ClusterNodeEnableParams params);
// Its route row, "cluster-node-enable".
extern const frame::RouteRow kClusterNodeEnableRoute;

}  // namespace ndd::methods::cluster
