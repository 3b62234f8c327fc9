// node-config-set: sets configuration items of one class on one node or on every online node; the
// node-side reply area stores the confirmed values and answers the client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/node/node_config.hpp"

namespace ndd::methods::node {

using NodeConfigSetParams = NodeConfigParams;

// relay_node_config with names and values checked: scalars only, a numeric item's value an
// integer within its bounds (sent as that integer), no control character in a text.
boost::asio::awaitable<frame::MethodResult> node_config_set(frame::RouteContext& ctx, NodeConfigSetParams params);
// Its route row, "node-config-set".
extern const frame::RouteRow kNodeConfigSetRoute;

}  // namespace ndd::methods::node
