// The undo of a power method's speculative claim: once a method has written the VM's wanted
// status and node binding ahead of its command, every later failure puts the saved triple back,
// but only while the status still holds what the method wrote (compare-and-set), so a change
// made in between by another request stands. The revert is an undo step of the handler's frame
// (RouteContext::on_failure): a handler that fails has it run, a cancelled one leaves it to the
// service's task group, and one that succeeds has its command out, whose reply area or time-out
// owns the claim from there.
#pragma once

#include <cstdint>
#include <functional>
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

// Registers the revert of what the frame's method claimed (`claimed_status` over `previous`) with
// the handler's frame, logged under the method's target; a failed revert is tried once more in
// the service's task group with a bound of its own. `report`, when given, hears the first
// attempt's outcome.
frame::UndoToken revert_claim_on_failure(frame::RouteContext& ctx, std::int32_t vm_id, std::int32_t claimed_status,
                                         db::entities::vm::VmWantedState previous,
                                         std::function<void(RevertOutcome)> report = {});

}  // namespace ndd::domain::vm
