/*
 * Powers off an edge's VM by passing its id and the command name "vms-stop" to the shared
 * power_edge_vm. The handler adds no state check of its own and returns that call's result or
 * error as it is.
 */
#include "methods/edge/edge_stop.hpp"

#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_vm_relay.hpp"

namespace ndd::methods::edge {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_stop";
}

std::optional<std::string> EdgeStopParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_stop(frame::RouteContext& ctx, EdgeStopParams params) {
  co_return co_await power_edge_vm(ctx, params.edge_id, "vms-stop");
}

const frame::RouteRow kEdgeStopRoute = frame::route<&edge_stop>("edge-stop", kLogTarget);

}  // namespace ndd::methods::edge
