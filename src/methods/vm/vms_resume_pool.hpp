// vms-resume-pool: asks the VM agent of the node that runs a storage pool to resume the pool's
// VMs. Only an unrestricted caller, with the suspend-resume feature on, for a pool named "z" and
// two or three digits. No VM row is read or written and none of the checks of vms-resume runs:
// the agent gets only the pool's name. The agent's reply answers the client.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsResumePoolParams {
  std::string pool_name;

  static constexpr auto kFields =
      params::record<VmsResumePoolParams>("Params", params::field("pool_name", &VmsResumePoolParams::pool_name))
          .positional_in_full();
};

boost::asio::awaitable<frame::MethodResult> vms_resume_pool(frame::RouteContext& ctx,
                                                                VmsResumePoolParams params);
// Its route row, "vms-resume-pool".
extern const frame::RouteRow kVmsResumePoolRoute;

}  // namespace ndd::methods::vm
