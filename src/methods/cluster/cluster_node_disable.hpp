// cluster-node-disable: the cluster management service disables one node (`node_ID`, its id as decimal text); its
// answer is the method's value.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::cluster {

struct ClusterNodeDisableParams {
  std::string node_ID;

  static constexpr auto kFields =
      params::record<ClusterNodeDisableParams>("Params", params::field("node_ID", &ClusterNodeDisableParams::node_ID))
          .positional_in_full();
  // Letters, digits and underscores only (the node id reported as `node_id`).
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> cluster_node_disable(frame::RouteContext& ctx,
                                                                      ClusterNodeDisableParams params);
// Its route row, "cluster-node-disable".
extern const frame::RouteRow kClusterNodeDisableRoute;

}  // namespace ndd::methods::cluster
