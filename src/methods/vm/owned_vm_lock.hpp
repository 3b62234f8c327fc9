// The VM lock a request took with try_lock_vm, held across awaits. A handler that fails after
// taking it releases it by awaiting release(); once the command is out the reply area or the
// request time-out owns it (disarm). A handler cancelled before it could release leaves the
// release to the service's task group, so no way out of the handler keeps a lock nobody owns.
// Only a lock this request took is ever guarded: a lock found held is never released here.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/cleanup.hpp"

namespace ndd::methods::vm {

struct LockedVm {
  std::string_view log_target;
  std::string_view method;  // its wire name, first in the log line
  std::int32_t vm_id = 0;
};

// unlock_vm on the port's own short bound; false (logged at WARN under the method's target as
// "<method>: compensating unlock_vm failed vm_id=<id>: <text>") when it failed.
boost::asio::awaitable<bool> release_vm_lock(frame::CleanupPort port, LockedVm vm);

class OwnedVmLock {
 public:
  OwnedVmLock(frame::CleanupPort port, LockedVm vm) : port_(std::move(port)), vm_(vm) {}
  OwnedVmLock(const OwnedVmLock&) = delete;
  OwnedVmLock& operator=(const OwnedVmLock&) = delete;
  // Still armed: the handler never got to release (cancelled); the task group releases.
  ~OwnedVmLock();

  // Releases now. A cancelled handler (whose calls fail at once) or a failed unlock leaves the
  // guard armed, so the task group tries once more with a bound of its own.
  boost::asio::awaitable<bool> release();
  // The command is out: the reply area or the time-out releases the lock.
  void disarm() noexcept { armed_ = false; }

 private:
  frame::CleanupPort port_;
  LockedVm vm_;
  bool armed_ = true;
};

}  // namespace ndd::methods::vm
