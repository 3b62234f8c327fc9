// The VM lock a request took with try_lock_vm, held across awaits. Its release is an undo step of
// the handler's frame (RouteContext::on_failure): a handler that fails releases it, a cancelled
// one leaves the release to the service's task group, and once the command is out (the handler
// succeeds) the reply area or the request time-out owns it. Only a lock this request took is ever
// registered: a lock found held is never released here.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/cleanup.hpp"

namespace ndd::methods::vm {

// How a failed release is logged under the method's target: WARN "<method>: compensating
// unlock_vm failed vm_id=<id>: <text>", or ERROR "<method>: unlock_vm failed on error path
// vm_id=<id>: <text>" for the methods whose error paths name it so.
enum class UnlockFailureLine { Compensating, ErrorPath };

struct LockedVm {
  std::string_view log_target;
  std::string_view method;  // its wire name, first in the log line
  std::int32_t vm_id = 0;
  UnlockFailureLine line = UnlockFailureLine::Compensating;
};

// unlock_vm on the port's own short bound; false (logged as `vm.line` says) when it failed.
boost::asio::awaitable<bool> release_vm_lock(frame::CleanupPort port, LockedVm vm);

// Registers the release of the lock the frame's method took on `vm_id` with the handler's frame,
// logged under the method's target; a failed unlock is tried once more in the service's task
// group with a bound of its own.
frame::UndoToken release_vm_lock_on_failure(frame::RouteContext& ctx, std::int32_t vm_id,
                                            UnlockFailureLine line = UnlockFailureLine::Compensating);

}  // namespace ndd::methods::vm
