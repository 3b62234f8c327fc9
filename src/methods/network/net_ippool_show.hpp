// net-ippool-show: a network's IPv4 pool and its reserved or allocated IPv6 addresses, each marked
// 1 when a port holds it; with `objective` as objects instead of lists.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::network {

struct NetIppoolShowParams {
  std::int32_t network_id = 0;
  bool objective = false;  // the key was given, whatever its value

  // No params, params not an object, network_id missing, null or no integer: the method's own
  // errors in that order; a negative network_id: the validator's text.
  static Result<NetIppoolShowParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> net_ippool_show(frame::RouteContext& ctx, NetIppoolShowParams params);
// Its route row, "net-ippool-show".
extern const frame::RouteRow kNetIppoolShowRoute;

}  // namespace ndd::methods::network
