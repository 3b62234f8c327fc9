// nets-create: records a network with its address pool in one transaction, then tells the network
// agents of the online nodes ("create"), whose replies answer the client. With no node online
// there is nobody to wait for: the network is created and the client answered at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/network/nets_create_params.hpp"

namespace ndd::methods::network {

boost::asio::awaitable<frame::MethodResult> nets_create(frame::RouteContext& ctx, NetsCreateParams params);
// Its route row, "nets-create".
extern const frame::RouteRow kNetsCreateRoute;

}  // namespace ndd::methods::network
