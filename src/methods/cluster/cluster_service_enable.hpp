// cluster-service-enable: the cluster management service enables a cluster service; its answer is the method's value.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::cluster {

struct ClusterServiceEnableParams {
  std::string service_name;

  static constexpr auto kFields =
      params::record<ClusterServiceEnableParams>(
          "Params", params::field("service_name", &ClusterServiceEnableParams::service_name))
          .positional_in_full();
  // Letters, digits and underscores only (the node id reported as `node_id`).
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> cluster_service_enable(frame::RouteContext& ctx,
                                                                        ClusterServiceEnableParams params);
// Its route row, "cluster-service-enable".
extern const frame::RouteRow kClusterServiceEnableRoute;

}  // namespace ndd::methods::cluster
