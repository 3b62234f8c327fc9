// net-ippool-add: puts one address into a network's pool (IPv4: lists it; IPv6: releases its reservation).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "methods/network/ippool_edit.hpp"

namespace ndd::methods::network {

struct NetIppoolAddParams : IppoolEditParams {
  static Result<NetIppoolAddParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> net_ippool_add(frame::RouteContext& ctx, NetIppoolAddParams params);
// Its route row, "net-ippool-add".
extern const frame::RouteRow kNetIppoolAddRoute;

}  // namespace ndd::methods::network
