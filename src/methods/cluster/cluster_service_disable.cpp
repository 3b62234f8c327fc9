/*
 * Forwards a request to disable a cluster service: the name is checked as a command word, and the
 * shared command runner's result is returned unchanged.
 */
#include "methods/cluster/cluster_service_disable.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_command.hpp"

namespace ndd::methods::cluster {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_service_disable";
}  // namespace

std::optional<std::string> ClusterServiceDisableParams::validate() const {
  return command_word_failures({{"service_name", service_name}});
}

boost::asio::awaitable<frame::MethodResult> cluster_service_disable(frame::RouteContext& ctx,
                                                                         ClusterServiceDisableParams params) {
  // The empty third argument is the node slot. Disabling applies to the service by name, so no
  // node is given; the name is moved because `params` is not used again.
  co_return co_await run_cluster_command(ctx, zmq::ClusterAction::ServiceDisable, {},
                                         std::move(params.service_name));
}

const frame::RouteRow kClusterServiceDisableRoute = frame::route<&cluster_service_disable>("cluster-service-disable", kLogTarget);

}  // namespace ndd::methods::cluster
