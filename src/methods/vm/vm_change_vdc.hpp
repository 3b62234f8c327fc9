// vm-change-vdc: moves a stopped, unlocked VM from one vDC to another that has all its networks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmChangeVdcParams {
  std::int32_t vm_id = 0;
  std::int32_t src_vdc = 0;
  std::int32_t dst_vdc = 0;

  static constexpr auto kFields =
      params::record<VmChangeVdcParams>("Params", params::field("vm_id", &VmChangeVdcParams::vm_id),
                                        params::field("src_vdc", &VmChangeVdcParams::src_vdc),
                                        params::field("dst_vdc", &VmChangeVdcParams::dst_vdc))
          .positional_in_full();
  // Every field below 1, one line each.
  std::optional<std::string> validate() const;
};

// All in one transaction that takes the VM's lock first and releases it before committing: the
// caller's grants must admit the VM's vDC, which must be src_vdc, and dst_vdc (else Authz, also
// for a VM that does not exist); the VM must not be locked by anyone else (-3219), migrating
// (-1611) or running (-25306), and every network of its ports must be assigned to dst_vdc
// (-5020 naming the others). A refusal rolls everything back, so the lock is never seen taken.
// Answers {"message": "Changed without errors"}.
boost::asio::awaitable<frame::MethodResult> vm_change_vdc(frame::RouteContext& ctx,
                                                               VmChangeVdcParams params);
// Its route row, "vm-change-vdc".
extern const frame::RouteRow kVmChangeVdcRoute;

}  // namespace ndd::methods::vm
