// The undo of a power method's speculative claim: once a method has written the VM's wanted
// status and node binding ahead of its command, every later failure puts the saved triple back,
// but only while the status still holds what the method wrote (compare-and-set), so a change
// made in between by another request stands. A handler that returns early reverts by awaiting
// revert(); a handler cancelled before it could leaves the revert to the service's task group.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/entities/vm/admin_status.hpp"
#include "frame/cleanup.hpp"

namespace ndd::domain::vm {

struct ClaimedState {
  std::string_view log_target;
  std::string_view method;  // its wire name, first in every log line
  std::int32_t vm_id = 0;
  std::int32_t claimed_status = 0;  // what the method wrote
  db::entities::vm::VmWantedState previous;
};

// How a revert ended.
enum class RevertOutcome : std::uint8_t { Reverted, Superseded, Failed };

// Writes `state.previous` back while the status is `state.claimed_status`, on the port's own
// short bound. Logged under the method's target: INFO "<method>: speculative change of vm_id=<id>
// reverted", WARN "... not reverted, wanted state already changed", ERROR "<method>: revert of
// vm_id=<id> failed: <text>".
boost::asio::awaitable<RevertOutcome> revert_claim(frame::CleanupPort port, ClaimedState state);

class SpeculativeClaim {
 public:
  SpeculativeClaim(frame::CleanupPort port, ClaimedState state)
      : port_(std::move(port)), state_(state) {}
  SpeculativeClaim(const SpeculativeClaim&) = delete;
  SpeculativeClaim& operator=(const SpeculativeClaim&) = delete;
  // Still armed: the handler never got to revert (cancelled); the task group reverts.
  ~SpeculativeClaim();

  // Reverts now. The guard stays armed until a revert has run to its verdict: a cancelled
  // handler (whose calls fail at once) or a failed revert leaves it to the task group, which
  // tries once more with a bound of its own.
  boost::asio::awaitable<RevertOutcome> revert();
  // The command is out: the reply area or the time-out owns the claim from here.
  void disarm() noexcept { armed_ = false; }

 private:
  frame::CleanupPort port_;
  ClaimedState state_;
  bool armed_ = true;
};

}  // namespace ndd::domain::vm
