// vms-suspend-pool: asks the VM agent of the node that runs a storage pool to suspend the pool's
// VMs. Only an unrestricted caller, with the suspend-resume feature on, for a pool named "z" and
// two or three digits. No VM row is read or written: which VMs, in which order and what to do
// when one fails is the agent's (`takeback-on-fail` 0..9 is handed on, `parallel` is false). The
// agent's reply answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsSuspendPoolParams {
  std::string pool_name;
  std::optional<std::int32_t> takeback_on_fail;

  static constexpr auto kFields =
      params::record<VmsSuspendPoolParams>("Params", params::field("pool_name", &VmsSuspendPoolParams::pool_name),
                                           params::field("takeback-on-fail", &VmsSuspendPoolParams::takeback_on_fail))
          .positional_in_full();
};

boost::asio::awaitable<frame::MethodResult> vms_suspend_pool(frame::RouteContext& ctx,
                                                                 VmsSuspendPoolParams params);
// Its route row, "vms-suspend-pool".
extern const frame::RouteRow kVmsSuspendPoolRoute;

}  // namespace ndd::methods::vm
