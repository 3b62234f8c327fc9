// vms-vcpu-class: sets a VM's vCPU class (0..5; class 0 only for a caller with the privilege that
// allows it). The value is written at once; an offline VM takes it at its next start and the
// caller gets the answer at once, a running one gets its item from the agent of the node serving
// it. Every failure before the command is out puts the previous class back; afterwards the reply
// area does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsVcpuClassParams {
  std::int32_t vm_id = 0;
  std::int32_t vcpu_class = 0;

  static constexpr auto kFields =
      params::record<VmsVcpuClassParams>("Params", params::field("vm_id", &VmsVcpuClassParams::vm_id),
                                         params::field("vcpu_class", &VmsVcpuClassParams::vcpu_class))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// The privileges that open the method: the first allows classes 1..5, the second 0..5 too.
inline constexpr std::int32_t kVcpuClassPrivilege = 1603;
inline constexpr std::int32_t kVcpuClassZeroPrivilege = 1606;

boost::asio::awaitable<frame::MethodResult> vms_vcpu_class(frame::RouteContext& ctx,
                                                               VmsVcpuClassParams params);
// Its route row, "vms-vcpu-class".
extern const frame::RouteRow kVmsVcpuClassRoute;

}  // namespace ndd::methods::vm
