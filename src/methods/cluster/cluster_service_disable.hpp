// cluster-service-disable: the cluster management service disables a cluster service; its answer is the method's value.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::cluster {

struct ClusterServiceDisableParams {
  std::string service_name;

  static constexpr auto kFields =
      params::record<ClusterServiceDisableParams>(
          "Params", params::field("service_name", &ClusterServiceDisableParams::service_name))
          .positional_in_full();
  // Letters, digits and underscores only (the node id reported as `node_id`).
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> cluster_service_disable(frame::RouteContext& ctx,
                                                                         ClusterServiceDisableParams params);
// Its route row, "cluster-service-disable".
extern const frame::RouteRow kClusterServiceDisableRoute;

}  // namespace ndd::methods::cluster
