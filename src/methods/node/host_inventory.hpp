// host-inventory: asks the VM agent of every online node for its pools and VMs; the VM agent
// reply area answers the client once every node replied, and logs the VMs the database has active
// on those nodes that no node reported.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"

namespace ndd::methods::node {

// Unrestricted callers only (-403). The cluster manager's node status not readable: -200. No
// online node: {} at once, nothing stored or sent. A node whose queue takes nothing fails the
// request and removes its records (the frame's fan-out).
boost::asio::awaitable<frame::MethodResult> host_inventory(frame::RouteContext& ctx);
// Its route row, "host-inventory".
extern const frame::RouteRow kHostInventoryRoute;

}  // namespace ndd::methods::node
