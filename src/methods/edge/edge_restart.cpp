/*
 * Restarts an edge's VM by handing its id and the command name "vms-restart" to the shared
 * power_edge_vm. Whatever that call returns, error or not, is this method's result, so changes to
 * the power flow belong there.
 */
#include "methods/edge/edge_restart.hpp"

#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_vm_relay.hpp"

namespace ndd::methods::edge {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_restart";
}

std::optional<std::string> EdgeRestartParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_restart(frame::RouteContext& ctx, EdgeRestartParams params) {
  co_return co_await power_edge_vm(ctx, params.edge_id, "vms-restart");
}

const frame::RouteRow kEdgeRestartRoute = frame::route<&edge_restart>("edge-restart", kLogTarget);

}  // namespace ndd::methods::edge
