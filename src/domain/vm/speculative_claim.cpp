/*
 * Puts back a VM's earlier wanted status and node binding when the method that overwrote them
 * fails. revert_claim_on_failure bundles the old and new values into a ClaimedState and hands the
 * frame a step that runs revert_claim, with one retry. The outcome goes to the optional report and
 * decides whether the retry is needed.
 */
#include "domain/vm/speculative_claim.hpp"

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
  // False is not a database error: the status no longer equals claimed_status, so the newer value
  // is left alone.
  if (!*done) {
    NLOG_WARN(s.log_target, "{}: speculative change of vm_id={} not reverted, wanted state already changed", s.method,
              s.vm_id);
    co_return RevertOutcome::Superseded;
  }
  NLOG_INFO(s.log_target, "{}: speculative change of vm_id={} reverted", s.method, s.vm_id);
  co_return RevertOutcome::Reverted;
}

frame::UndoToken revert_claim_on_failure(frame::RouteContext& ctx, std::int32_t vm_id, std::int32_t claimed_status,
                                         db::entities::vm::VmWantedState previous,
                                         std::function<void(RevertOutcome)> report) {
  const ClaimedState state{ctx.log_target(), ctx.method(), vm_id, claimed_status, previous};
  auto attempt = [state, report = std::move(report), first = true](
                     frame::CleanupPort port) mutable -> boost::asio::awaitable<bool> {
    const RevertOutcome outcome = co_await revert_claim(std::move(port), state);
    if (first && report) report(outcome);
    first = false;
    // Superseded counts as finished, just like Reverted; only Failed asks for the second attempt.
    co_return outcome != RevertOutcome::Failed;
  };
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "speculative claim revert", std::move(attempt), [state] {
    NLOG_ERROR(state.log_target, "{}: revert of vm_id={} failed: {}", state.method, state.vm_id,
               "no task group takes it");
  }));
}

}  // namespace ndd::domain::vm
