// node-config-get: reads configuration items of one class on one node or on every online node; the
// node-side reply area gathers the values, stores them and answers the client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/node/node_config.hpp"

namespace ndd::methods::node {

using NodeConfigGetParams = NodeConfigParams;

// relay_node_config with the item names checked, their values not looked at.
boost::asio::awaitable<frame::MethodResult> node_config_get(frame::RouteContext& ctx, NodeConfigGetParams params);
// Its route row, "node-config-get".
extern const frame::RouteRow kNodeConfigGetRoute;

}  // namespace ndd::methods::node
