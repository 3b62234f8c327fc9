// cluster-service-stop: the cluster management service stops a cluster service. A pool's service
// ("zpool_<pool>") is stopped only once no VM of that pool runs away from the pool's node (the
// pool stop drain).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::cluster {

struct ClusterServiceStopParams {
  std::string service_name;

  static constexpr auto kFields = params::record<ClusterServiceStopParams>(
                                      "Params", params::field("service_name", &ClusterServiceStopParams::service_name))
                                      .positional_in_full();
  // Letters, digits and underscores only.
  std::optional<std::string> validate() const;
};

// The pool's name when `service_name` is a pool's service: "zpool_" and at least one more character.
std::optional<std::string> pool_of_service(const std::string& service_name);

// A drain that fails is the answer (PoolStopHasRunningVms with the VMs still running, or its own
// error), and no stop command is sent.
boost::asio::awaitable<frame::MethodResult> cluster_service_stop(frame::RouteContext& ctx,
                                                                      ClusterServiceStopParams params);
// Its route row, "cluster-service-stop".
extern const frame::RouteRow kClusterServiceStopRoute;

}  // namespace ndd::methods::cluster
