// cluster-service-start: the cluster management service starts a cluster service on one node; its answer is the
// method's value.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::cluster {

struct ClusterServiceStartParams {
  std::string service_name;
  std::string node_ID;

  static constexpr auto kFields = params::record<ClusterServiceStartParams>(
                                      "Params", params::field("service_name", &ClusterServiceStartParams::service_name),
                                      params::field("node_ID", &ClusterServiceStartParams::node_ID))
                                      .positional_in_full();
  // Letters, digits and underscores only (the node id reported as `node_id`).
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> cluster_service_start(frame::RouteContext& ctx,
                                                                       ClusterServiceStartParams params);
// Its route row, "cluster-service-start".
extern const frame::RouteRow kClusterServiceStartRoute;

}  // namespace ndd::methods::cluster
