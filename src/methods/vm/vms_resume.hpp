// vms-resume: brings a suspended VM (wanted status 11) back to running, on the node serving its
// pool or, for a VM whose disks other nodes reach over NVMe-oF, on a node the caller names or the
// node it was last bound to. With every check passed (feature, visibility, vDC grant, target,
// lock, status, quota, node RAM) the VM lock is taken first and the wanted status 3 and the node
// binding are written under it, in one transaction: a request that finds the VM locked, or no
// longer suspended, has written nothing. Every later failure releases the lock and puts status 11
// and the binding it replaced back while status 3 still holds; the pending context carries the
// same state to the reply area and the request time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsResumeParams {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> node_id;

  static constexpr auto kFields =
      params::record<VmsResumeParams>("Params", params::field("vm_id", &VmsResumeParams::vm_id),
                                      params::field("node_id", &VmsResumeParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_resume(frame::RouteContext& ctx, VmsResumeParams params);
// Its route row, "vms-resume".
extern const frame::RouteRow kVmsResumeRoute;

}  // namespace ndd::methods::vm
