// vms-suspend: suspends a running VM. With the suspend-resume feature on and the VM visible, in a
// granted vDC, unlocked and running (3), the VM lock is taken first and the wanted status 11 is
// written under it, in one transaction: a request that finds the VM locked has written nothing.
// Every later failure releases the lock and puts status 3 back while 11 still holds; once the
// command is out the VM agent's reply (or the request time-out) does both and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsSuspendParams {
  std::int32_t vm_id = 0;

  static constexpr auto kFields =
      params::record<VmsSuspendParams>("Params", params::field("vm_id", &VmsSuspendParams::vm_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_suspend(frame::RouteContext& ctx, VmsSuspendParams params);
// Its route row, "vms-suspend".
extern const frame::RouteRow kVmsSuspendRoute;

}  // namespace ndd::methods::vm
