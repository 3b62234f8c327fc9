// net-ippool-delete: takes one address out of a network's pool (IPv4: unlists it; IPv6: reserves it); an address a port holds stays.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "methods/network/ippool_edit.hpp"

namespace ndd::methods::network {

struct NetIppoolDeleteParams : IppoolEditParams {
  static Result<NetIppoolDeleteParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> net_ippool_delete(frame::RouteContext& ctx, NetIppoolDeleteParams params);
// Its route row, "net-ippool-delete".
extern const frame::RouteRow kNetIppoolDeleteRoute;

}  // namespace ndd::methods::network
