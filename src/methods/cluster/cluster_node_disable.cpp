/*
 * Disables a cluster node by checking its id as a command word and handing it to the shared
 * command runner.
 */
#include "methods/cluster/cluster_node_disable.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_command.hpp"

namespace ndd::methods::cluster {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_node_disable";
}  // namespace

std::optional<std::string> ClusterNodeDisableParams::validate() const {
  // Errors name the field "node_id", whatever the member's own spelling.
  return command_word_failures({{"node_id", node_ID}});
}

boost::asio::awaitable<frame::MethodResult> cluster_node_disable(frame::RouteContext& ctx,
                                                                      ClusterNodeDisableParams params) {
  // The command addresses a node and no single service, so the service name stays empty.
  co_return co_await run_cluster_command(ctx, zmq::ClusterAction::NodeDisable, std::move(params.node_ID),
                                         {});
}

const frame::RouteRow kClusterNodeDisableRoute = frame::route<&cluster_node_disable>("cluster-node-disable", kLogTarget);

}  // namespace ndd::methods::cluster
