// vm-inventory: asks every VM agent for the VMs it runs and their statuses; the VM agent reply
// area answers the client once every agent replied.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmInventoryParams {
  static constexpr auto kFields = params::record<VmInventoryParams>("VmInventoryParams");
};

// To every pool queue ("vm-inventory"), or with pool-agnostic inventories to the queue of every
// online node ("host-inventory"). Relayed; the cluster manager's node status not readable: -200.
boost::asio::awaitable<frame::MethodResult> vm_inventory(frame::RouteContext& ctx);
// Its route row, "vm-inventory".
extern const frame::RouteRow kVmInventoryRoute;

}  // namespace ndd::methods::vm
