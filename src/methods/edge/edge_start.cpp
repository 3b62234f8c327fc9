/*
 * Powers on an edge's VM by passing its id and the command name "vms-start" to the shared
 * power_edge_vm. The command name is what sets this handler apart from the restart and stop ones;
 * the result is returned unchanged.
 */
#include "methods/edge/edge_start.hpp"

#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_vm_relay.hpp"

namespace ndd::methods::edge {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_start";
}

std::optional<std::string> EdgeStartParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_start(frame::RouteContext& ctx, EdgeStartParams params) {
  co_return co_await power_edge_vm(ctx, params.edge_id, "vms-start");
}

const frame::RouteRow kEdgeStartRoute = frame::route<&edge_start>("edge-start", kLogTarget);

}  // namespace ndd::methods::edge
