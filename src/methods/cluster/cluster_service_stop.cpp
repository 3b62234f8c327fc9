/*
 * Stops a cluster service, but first drains the pool behind it when the name marks a pool's
 * service. The name is tested by prefix; a match runs the drain to its end before the stop command
 * goes out, and other services skip straight to the command.
 */
#include "methods/cluster/cluster_service_stop.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_command.hpp"
#include "domain/vm/vms_stop_pool.hpp"

namespace ndd::methods::cluster {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_service_stop";
constexpr std::string_view kPoolServicePrefix = "zpool_";
}  // namespace

std::optional<std::string> ClusterServiceStopParams::validate() const {
  return command_word_failures({{"service_name", service_name}});
}

std::optional<std::string> pool_of_service(const std::string& service_name) {
  // The size test rejects the bare prefix, so a pool name is never empty: "zpool_tank" gives
  // "tank", while "zpool_" gives none.
  if (service_name.size() <= kPoolServicePrefix.size() || !service_name.starts_with(kPoolServicePrefix))
    return std::nullopt;
  return service_name.substr(kPoolServicePrefix.size());
}

boost::asio::awaitable<frame::MethodResult> cluster_service_stop(frame::RouteContext& ctx,
                                                                      ClusterServiceStopParams params) {
  // Logged ahead of the drain, so a request that the drain ends is on record too.
  log_command_request(ctx, zmq::ClusterAction::ServiceStop);
  // The pool name is a copy, which leaves `service_name` whole for the command below.
  if (auto pool = pool_of_service(params.service_name)) {
    if (auto drained = co_await domain::vm::vms_stop_pool(ctx, std::move(*pool)); !drained)
      co_return unexpected(std::move(drained.error()));
  }
  co_return co_await send_command(ctx, zmq::ClusterAction::ServiceStop, {}, std::move(params.service_name));
}

// A pool's service stops only once the VM agents of its VMs' other nodes confirmed their drain.
const frame::RouteRow kClusterServiceStopRoute = frame::route<&cluster_service_stop>("cluster-service-stop", kLogTarget)
                                                     .waiting_for_agents(domain::vm::kPoolDrainConfirmBound);

}  // namespace ndd::methods::cluster
