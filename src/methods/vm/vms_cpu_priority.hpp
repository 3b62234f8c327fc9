// vms-cpu-priority: sets a VM's CPU scheduling priority (1..20). The value is written at once;
// an offline VM takes it at its next start and the caller gets the answer at once, a running
// one gets its item, with the new priority, from the agent of the node serving it. Every failure
// before the command is out puts the previous value back; afterwards the reply area does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsCpuPriorityParams {
  std::int32_t vm_id = 0;
  std::int32_t cpu_priority = 0;

  static constexpr auto kFields =
      params::record<VmsCpuPriorityParams>("Params", params::field("vm_id", &VmsCpuPriorityParams::vm_id),
                                           params::field("cpu_priority", &VmsCpuPriorityParams::cpu_priority))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_cpu_priority(frame::RouteContext& ctx,
                                                                 VmsCpuPriorityParams params);
// Its route row, "vms-cpu-priority".
extern const frame::RouteRow kVmsCpuPriorityRoute;

}  // namespace ndd::methods::vm
