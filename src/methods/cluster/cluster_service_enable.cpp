/*
 * Forwards a request to enable a cluster service by handing its name to the shared command runner,
 * whose result becomes the method's own.
 */
#include "methods/cluster/cluster_service_enable.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_command.hpp"

namespace ndd::methods::cluster {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_service_enable";
}  // namespace

std::optional<std::string> ClusterServiceEnableParams::validate() const {
  return command_word_failures({{"service_name", service_name}});
}

boost::asio::awaitable<frame::MethodResult> cluster_service_enable(frame::RouteContext& ctx,
                                                                        ClusterServiceEnableParams params) {
  // Node first, service second: both slots are text, so swapping them could go unnoticed by the
  // compiler. The node stays empty because enabling is not tied to one.
  co_return co_await run_cluster_command(ctx, zmq::ClusterAction::ServiceEnable, {},
                                         std::move(params.service_name));
}

const frame::RouteRow kClusterServiceEnableRoute = frame::route<&cluster_service_enable>("cluster-service-enable", kLogTarget);

}  // namespace ndd::methods::cluster
