/*
 * Forwards a request to start a cluster service on a given node, passing both names to the shared
 * command runner and returning its result.
 */
#include "methods/cluster/cluster_service_start.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_command.hpp"

namespace ndd::methods::cluster {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_service_start";
}  // namespace

std::optional<std::string> ClusterServiceStartParams::validate() const {
  // Both words go into one call, so a single check covers the whole request.
  return command_word_failures({{"service_name", service_name}, {"node_id", node_ID}});
}

boost::asio::awaitable<frame::MethodResult> cluster_service_start(frame::RouteContext& ctx,
                                                                       ClusterServiceStartParams params) {
  // The runner takes the node before the service, the reverse of the order in which the parameters
  // are declared.
  co_return co_await run_cluster_command(ctx, zmq::ClusterAction::ServiceStart, std::move(params.node_ID),
                                         std::move(params.service_name));
}

const frame::RouteRow kClusterServiceStartRoute = frame::route<&cluster_service_start>("cluster-service-start", kLogTarget);

}  // namespace ndd::methods::cluster
