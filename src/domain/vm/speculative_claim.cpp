#include "domain/vm/speculative_claim.hpp"

#include <boost/asio/this_coro.hpp>

#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::domain::vm {

boost::asio::awaitable<RevertOutcome> revert_claim(frame::CleanupPort port, ClaimedState s) {
  auto db = port.db();
  auto done = co_await db.tx([&](db::Tx& tx) {
    return db::entities::vm::restore_vm_node_binding(tx, s.vm_id, s.previous.status, s.previous.rhost,
                                                     s.previous.last_node, s.claimed_status);
  });
  if (!done) {
    NLOG_ERROR(s.log_target, "{}: revert of vm_id={} failed: {}", s.method, s.vm_id, done.error().text());
    co_return RevertOutcome::Failed;
  }
  if (!*done) {
    NLOG_WARN(s.log_target, "{}: speculative change of vm_id={} not reverted, wanted state already changed", s.method,
              s.vm_id);
    co_return RevertOutcome::Superseded;
  }
  NLOG_INFO(s.log_target, "{}: speculative change of vm_id={} reverted", s.method, s.vm_id);
  co_return RevertOutcome::Reverted;
}

namespace {
boost::asio::awaitable<void> revert_detached(frame::CleanupPort port, ClaimedState state) {
  (void)co_await revert_claim(std::move(port), state);
}
}  // namespace

SpeculativeClaim::~SpeculativeClaim() {
  if (!armed_) return;
  if (!port_.spawn("speculative claim revert", revert_detached(port_, state_)))
    NLOG_ERROR(state_.log_target, "{}: revert of vm_id={} failed: {}", state_.method, state_.vm_id,
               "no task group takes it");
}

boost::asio::awaitable<RevertOutcome> SpeculativeClaim::revert() {
  // A cancelled handler's calls fail at once: the task group reverts instead.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return RevertOutcome::Failed;
  const auto outcome = co_await revert_claim(port_, state_);
  if (outcome != RevertOutcome::Failed) armed_ = false;
  co_return outcome;
}

}  // namespace ndd::domain::vm
