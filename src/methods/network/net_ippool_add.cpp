/*
 * Binds the shared pool edit to its adding side: parse and handler both pass IppoolEdit::Add, so
 * the errors of the checks and the table step match, and the handler itself adds only a debug
 * line.
 */
#include "methods/network/net_ippool_add.hpp"

#include <string_view>
#include <utility>

#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_ippool_add";
}

Result<NetIppoolAddParams, error::DispatcherError> NetIppoolAddParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto parsed = parse_ippool_edit(request, IppoolEdit::Add);
  if (!parsed) return unexpected(std::move(parsed.error()));
  NetIppoolAddParams out;
  // Assigns only the base part, which is enough while the derived struct has no fields of its own.
  static_cast<IppoolEditParams&>(out) = std::move(*parsed);
  return out;
}

boost::asio::awaitable<frame::MethodResult> net_ippool_add(frame::RouteContext& ctx, NetIppoolAddParams params) {
  NLOG_DEBUG(kLogTarget, "net-ippool-add: uid={}, network_id={}", ctx.caller.uid, params.network_id);
  co_return co_await edit_ippool(ctx, std::move(params), IppoolEdit::Add);
}

const frame::RouteRow kNetIppoolAddRoute = frame::route<&net_ippool_add>("net-ippool-add", kLogTarget);

}  // namespace ndd::methods::network
