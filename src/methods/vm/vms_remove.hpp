// vms-remove: removes one VM of the vDC the caller names. The checks come first (no migration,
// the VM in that vDC and granted, its pool, version 4, not locked, no clones); then the VM lock is
// taken and the admin status set to 9 (removing) in one transaction, and the VM's agent gets the
// command with the VM's item. Every failure after the lock releases it and puts the admin status
// back by compare-and-set; the pending records go with a failed send. The VM agent's reply (then
// the storage agent's) answers the client.
//
// A VM missing from the agent-facing view is removed from the database at once as an orphan, but
// only when the unscoped view lacks it too, no node is bound to it, its lock is taken and every
// node's agent says it does not run it; a failed delete is answered as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsRemoveParams {
  std::int32_t id = 0;
  std::int32_t vdc_id = 0;

  static constexpr auto kFields =
      params::record<VmsRemoveParams>("Params", params::field("id", &VmsRemoveParams::id),
                                      params::field("vdc_id", &VmsRemoveParams::vdc_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_remove(frame::RouteContext& ctx, VmsRemoveParams params);
// Its route row, "vms-remove".
extern const frame::RouteRow kVmsRemoveRoute;

}  // namespace ndd::methods::vm
