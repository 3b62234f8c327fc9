/*
 * Runs one recovery pass at a time and folds requests made during it into a single further pass.
 * Two pieces of state work together, each under its own mutex: the pass state says whether a pass
 * runs and whether another is owed, and the round marker names the inventory round in progress. An
 * accepted request sets both and spawns a task that settles, asks for the network inventory, and
 * then waits out the round's bound. Whoever takes the marker out decides who ends the pass, and
 * end_recovery_pass starts the owed one.
 */
#include "road/recovery_pass.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/uuid.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::road {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::shared_ptr<RecoveryPass> RecoveryPass::create(RecoveryPassOptions options) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // the pass task calls shared_from_this.
  return std::shared_ptr<RecoveryPass>(new RecoveryPass(std::move(options)));
}

RecoveryPass::Guard RecoveryPass::recovery_pass_state() { return Guard(pass_mu_, state_); }

std::optional<std::string> RecoveryPass::begin_ulmar_round() {
  std::lock_guard lock(round_mu_);
  if (round_) return std::nullopt;
  round_ = core::Uuid::random_v4().to_string();
  return round_;
}

std::optional<std::string> RecoveryPass::current_ulmar_round() const {
  std::lock_guard lock(round_mu_);
  return round_;
}

bool RecoveryPass::finish_ulmar_round() {
  std::lock_guard lock(round_mu_);
  return std::exchange(round_, std::nullopt).has_value();
}

bool RecoveryPass::finish_ulmar_round(std::string_view round) {
  std::lock_guard lock(round_mu_);
  // The id check protects a newer round: a late finish for round A leaves the marker alone once it
  // names round B.
  if (!round_ || *round_ != round) return false;
  round_.reset();
  return true;
}

void RecoveryPass::clear_ulmar_round() {
  std::lock_guard lock(round_mu_);
  round_.reset();
}

asio::awaitable<void> RecoveryPass::request_recovery_pass(std::string_view trigger) {
  {
    // The guard must go out of scope before the end of this function, which locks the same
    // non-recursive mutex again.
    auto state = recovery_pass_state();
    if (state->in_pass) {
      // The age is cut to whole seconds and must exceed the limit: with the default 300, a pass
      // aged 300.9 s counts as 300 and is kept, while one aged 301 s is stale. A missing start
      // time never counts as stale.
      const auto age = state->started_at ? whole_seconds(options_.now() - *state->started_at) : 0;
      if (state->started_at && age > whole_seconds(options_.stale)) {
        NLOG_WARN(kLogTarget, "RECOVERY: previous pass flag stale ({}s), re-arming (trigger={})", age, trigger);
        state->in_pass = false;
        state->started_at.reset();
      } else {
        state->pending = true;
        NLOG_DEBUG(kLogTarget, "RECOVERY: request during pass -> pending=true (trigger={})", trigger);
        co_return;
      }
    }
    // Set before the task is spawned, so a request arriving in between finds the pass taken and
    // only marks itself pending.
    state->in_pass = true;
    state->started_at = options_.now();
  }
  if (auto round = begin_ulmar_round()) {
    NLOG_INFO(kLogTarget, "RECOVERY: pass accepted (trigger={}), waiting {}s for events to accumulate", trigger,
              whole_seconds(options_.settle));
    if (options_.tasks &&
        options_.tasks->spawn("recovery pass", run_recovery_pass(*round)))
      co_return;
    // No task group to run it (shutting down): the pass is given up as if its inventory failed.
    clear_ulmar_round();
  } else {
    NLOG_WARN(kLogTarget, "RECOVERY: ULMAR busy at pass start though no pass tracked (trigger={}); resetting", trigger);
  }
  // Reached when a round was already marked or the task could not be started. The pending flag is
  // left as it stands.
  auto state = recovery_pass_state();
  state->in_pass = false;
  state->started_at.reset();
}

asio::awaitable<void> RecoveryPass::run_recovery_pass(std::string round_id) {
  // Keeps the object alive over the sleeps below, even if all other owners let go.
  auto self = shared_from_this();
  co_await sleep_for(options_.settle);
  // An unset inventory function takes the same path as a failed inventory.
  auto inventory = options_.request_network_inventory
                       ? co_await options_.request_network_inventory(round_id)
                       : Result<void, error::DispatcherError>(
                             unexpected(error::DispatcherError::ConfigError("network inventory not available")));
  if (!inventory) {
    NLOG_ERROR(kLogTarget, "RECOVERY: net_inventory failed: {}", inventory.error().to_string());
    clear_ulmar_round();
    // Requests made during this pass stay owed: the next pass that ends runs one more.
    auto state = recovery_pass_state();
    state->in_pass = false;
    state->started_at.reset();
    co_return;
  }
  // The round goes on through the agents' replies. One that never completes would keep every
  // later pass out, so it is ended here once its bound has passed.
  co_await sleep_for(options_.round_timeout);
  // Comparing and clearing under one lock lets just one side claim the round: this bound, or a
  // finish that came first.
  bool ours = false;
  {
    std::lock_guard lock(round_mu_);
    if (round_ == round_id) {
      round_.reset();
      ours = true;
    }
  }
  // The marker is gone or names another round, so this task must not touch a pass that may no
  // longer be its own.
  if (!ours) co_return;
  NLOG_WARN(kLogTarget, "RECOVERY: round {} incomplete after {}s, ending the pass", round_id,
            whole_seconds(options_.round_timeout));
  co_await end_recovery_pass();
}

asio::awaitable<void> RecoveryPass::end_recovery_pass() {
  bool pending = false;
  {
    // Reading and clearing the flags under one guard loses no request: one that comes before is
    // seen as pending, one that comes after finds no pass running and starts its own. The block
    // also frees the mutex that request_recovery_pass locks again.
    auto state = recovery_pass_state();
    pending = state->pending;
    state->in_pass = false;
    state->pending = false;
    state->started_at.reset();
  }
  if (!pending) co_return;
  NLOG_INFO(kLogTarget, "RECOVERY: pending accumulated during pass -> one more pass (reason=pending_rerun)");
  co_await request_recovery_pass("pending_rerun");
}

asio::awaitable<void> start_initial_recovery_pass(std::shared_ptr<RecoveryPass> pass) {
  co_await pass->request_recovery_pass("initial");
}

}  // namespace ndd::road
