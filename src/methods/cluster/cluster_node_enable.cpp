/*
 * Relays a request to enable one node to the cluster management service, using the command runner
 * that the service methods here also call.
 */
#include "methods/cluster/cluster_node_enable.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_command.hpp"

namespace ndd::methods::cluster {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_node_enable";
}  // namespace

std::optional<std::string> ClusterNodeEnableParams::validate() const {
  return command_word_failures({{"node_id", node_ID}});
}

boost::asio::awaitable<frame::MethodResult> cluster_node_enable(frame::RouteContext& ctx,
                                                                     ClusterNodeEnableParams params) {
  // The service slot stays empty because this action names a node alone. The coroutine owns
  // `params`, so the id can be moved out.
  co_return co_await run_cluster_command(ctx, zmq::ClusterAction::NodeEnable, std::move(params.node_ID),
                                         {});
}

const frame::RouteRow kClusterNodeEnableRoute = frame::route<&cluster_node_enable>("cluster-node-enable", kLogTarget);

}  // namespace ndd::methods::cluster
