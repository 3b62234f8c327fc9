// The undo of a setting method's speculative write: once a method has written a VM setting ahead
// of its command, every later failure puts the previous value back, but only while the row still
// holds the value the method wrote (compare-and-set), so a change made in between by another
// request stands. The revert is an undo step of the handler's frame (RouteContext::on_failure): a
// handler that fails has it run, a cancelled one leaves it to the service's task group. Once the
// command is out (the handler succeeds) the previous value travels in the request's carrier and
// the reply area owns it.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/cleanup.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::domain::vm {

struct WrittenSetting {
  std::string_view log_target;
  std::string_view method;  // its wire name, first in the log line
  std::int32_t vm_id = 0;
  stores::contexts::PrevVmSetting previous;
};

// restore_prev_vm_setting on the port's own short bound. Only a failed restore is logged: ERROR
// "REVERT_SETTING: <method> revert failed vm_id=<id>: <text>" under the method's target; false
// then. A value already changed by someone else is no failure.
boost::asio::awaitable<bool> revert_setting(frame::CleanupPort port, WrittenSetting setting);

// Registers the revert of what the frame's method wrote over (`previous`) with the handler's frame,
// logged under the method's target; a failed restore is tried once more in the service's task
// group with a bound of its own.
frame::UndoToken revert_setting_on_failure(frame::RouteContext& ctx, std::int32_t vm_id,
                                           stores::contexts::PrevVmSetting previous);

}  // namespace ndd::domain::vm
