// The undo of a setting method's speculative write: once a method has written a VM setting ahead
// of its command, every later failure puts the previous value back, but only while the row still
// holds the value the method wrote (compare-and-set), so a change made in between by another
// request stands. A handler that returns early reverts by awaiting revert(); a handler cancelled
// before it could leaves the revert to the service's task group. Once the command is out the
// previous value travels in the request's carrier and the reply area owns it (disarm).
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

class SpeculativeSetting {
 public:
  SpeculativeSetting(frame::CleanupPort port, WrittenSetting setting)
      : port_(std::move(port)), setting_(std::move(setting)) {}
  SpeculativeSetting(const SpeculativeSetting&) = delete;
  SpeculativeSetting& operator=(const SpeculativeSetting&) = delete;
  // Still armed: the handler never got to revert (cancelled); the task group reverts.
  ~SpeculativeSetting();

  // Reverts now; a cancelled handler or a failed restore leaves the guard armed, so the task
  // group tries once more with a bound of its own.
  boost::asio::awaitable<bool> revert();
  void disarm() noexcept { armed_ = false; }
  const stores::contexts::PrevVmSetting& previous() const noexcept { return setting_.previous; }

 private:
  frame::CleanupPort port_;
  WrittenSetting setting_;
  bool armed_ = true;
};

}  // namespace ndd::domain::vm
