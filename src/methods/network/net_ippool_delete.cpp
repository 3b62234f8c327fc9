/*
 * Turns a request into an IppoolEditParams and passes it with IppoolEdit::Delete to edit_ippool,
 * which does the checks and the database work. The same enum value goes to parse_ippool_edit, so
 * both steps act for a delete.
 */
#include "methods/network/net_ippool_delete.hpp"

#include <string_view>
#include <utility>

#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_ippool_delete";
}

Result<NetIppoolDeleteParams, error::DispatcherError> NetIppoolDeleteParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto parsed = parse_ippool_edit(request, IppoolEdit::Delete);
  if (!parsed) return unexpected(std::move(parsed.error()));
  NetIppoolDeleteParams out;
  // The cast picks the shared base, so the parsed fields move over whole; a field added to the
  // derived struct would keep its default here.
  static_cast<IppoolEditParams&>(out) = std::move(*parsed);
  return out;
}

boost::asio::awaitable<frame::MethodResult> net_ippool_delete(frame::RouteContext& ctx, NetIppoolDeleteParams params) {
  NLOG_DEBUG(kLogTarget, "net-ippool-delete: uid={}, network_id={}", ctx.caller.uid, params.network_id);
  co_return co_await edit_ippool(ctx, std::move(params), IppoolEdit::Delete);
}

const frame::RouteRow kNetIppoolDeleteRoute = frame::route<&net_ippool_delete>("net-ippool-delete", kLogTarget);

}  // namespace ndd::methods::network
