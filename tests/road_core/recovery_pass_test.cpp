// The recovery pass: one pass at a time, requests during a pass folded into one more, a failed
// inventory keeping what was owed, and a round that never completes ended after its bound.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "road/recovery_pass.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

// Its own names, apart from those of the suite's other files it is compiled with.
namespace recovery_pass_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::road::RecoveryPass;
using ndd::error::DispatcherError;
using Outcome = ndd::Result<void, DispatcherError>;

// Suspends only the calling coroutine, so the tasks the pass has spawned can go on in the
// meantime.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Records the round id of every inventory request and decides whether the request fails. The
// callback built in make() holds a reference to it, so it has to outlive the pass and its tasks;
// the tests declare it before the run for that reason.
struct Inventories {
  std::mutex mu;
  std::vector<std::string> rpc_ids;
  bool fail = false;
};

struct Fixture {
  std::shared_ptr<ndd::core::runtime::TaskGroup> tasks;
  std::shared_ptr<RecoveryPass> pass;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// Builds a pass with a settle time of only 10 ms and, by default, a round bound of 10 minutes,
// long enough never to interfere. Only the test of the bound passes a shorter one.
Fixture make(asio::any_io_executor ex, Inventories& inv, std::chrono::milliseconds round_timeout = 10min) {
  Fixture f;
  f.tasks = std::make_shared<ndd::core::runtime::TaskGroup>(ex, "recovery test");
  auto* clock = &f.now;
  f.pass = RecoveryPass::create({
      .request_network_inventory = [&inv](std::string rpc_id) -> asio::awaitable<Outcome> {
        // The body has no suspension point, so the lock is never held across one. The id is stored
        // before the failure check, so failed requests are counted too.
        std::lock_guard lock(inv.mu);
        inv.rpc_ids.push_back(rpc_id);
        if (inv.fail) co_return ndd::unexpected(DispatcherError::AmqpError("broker down"));
        co_return Outcome{};
      },
      .tasks = f.tasks,
      .settle = 10ms,
      .stale = 300s,
      .round_timeout = round_timeout,
      .now = [clock] { return *clock; },
  });
  return f;
}

// The first request starts a pass and the five that follow only set `pending`. Ending the pass
// turns that flag into a single further pass, so two inventories are expected and not six.
TEST(RecoveryPass, RequestsDuringAPassFoldIntoExactlyOneMorePass) {
  Inventories inv;
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Debug);
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto f = make(co_await asio::this_coro::executor, inv);
    co_await f.pass->request_recovery_pass("initial");
    auto round = f.pass->current_ulmar_round();
    EXPECT_TRUE(round && round->size() == 36);
    for (int i = 0; i < 5; ++i) co_await f.pass->request_recovery_pass("pool_consuming");
    EXPECT_TRUE(f.pass->recovery_pass_state()->pending);
    // 50 ms is well past the 10 ms settle time, so the inventory has been requested by now, and
    // only once.
    co_await sleep_for(50ms);
    EXPECT_EQ(inv.rpc_ids, std::vector<std::string>{*round}) << "the inventory runs under the round id";
    // The network replies complete the round, the VM inventory ends the pass.
    EXPECT_TRUE(f.pass->finish_ulmar_round());
    // The round was already ended by the call before, so a second completion has nothing to finish
    // and reports false.
    EXPECT_FALSE(f.pass->finish_ulmar_round());
    co_await f.pass->end_recovery_pass();
    co_await sleep_for(50ms);
    EXPECT_EQ(inv.rpc_ids.size(), 2u) << "one more pass, however many requests were folded";
    EXPECT_TRUE(f.pass->recovery_pass_state()->in_pass);
    EXPECT_FALSE(f.pass->recovery_pass_state()->pending);
    // The group is stopped while the pass and `inv` still exist, because its tasks use both.
    co_await f.tasks->shutdown(1s);
  });
  EXPECT_EQ(capture.with_message("RECOVERY: request during pass -> pending=true (trigger=pool_consuming)").size(), 5u);
  // The wait is logged in whole seconds, so the 10 ms settle time appears as 0s.
  EXPECT_EQ(capture.with_message("RECOVERY: pass accepted (trigger=pending_rerun), waiting 0s for events to accumulate").size(), 1u);
}

// With a stale limit of 300 s, a flag exactly 300 s old still folds the request, and one of 301 s
// is re-armed. The re-armed pass then finds the first round still marked, resets it and gives up,
// leaving `pending` set.
TEST(RecoveryPass, AStaleFlagIsReArmedAndAMarkedRoundGivesThePassUp) {
  Inventories inv;
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Debug);
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto f = make(co_await asio::this_coro::executor, inv);
    co_await f.pass->request_recovery_pass("initial");
    f.now += 300s;
    co_await f.pass->request_recovery_pass("start_retry");
    EXPECT_TRUE(f.pass->recovery_pass_state()->pending) << "300 s is not stale yet";
    f.now += 1s;
    co_await f.pass->request_recovery_pass("stor_start");
    auto state = f.pass->recovery_pass_state();
    EXPECT_FALSE(state->in_pass) << "given up: the first pass's round is still marked";
    EXPECT_TRUE(state->pending) << "what was owed stays owed";
    co_await f.tasks->shutdown(1s);
  });
  EXPECT_EQ(capture.with_message("RECOVERY: previous pass flag stale (301s), re-arming (trigger=stor_start)").size(), 1u);
  EXPECT_EQ(capture.with_message("RECOVERY: ULMAR busy at pass start though no pass tracked (trigger=stor_start); resetting").size(), 1u);
}

TEST(RecoveryPass, AFailedInventoryEndsThePassAndKeepsWhatWasOwed) {
  Inventories inv;
  inv.fail = true;
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Error);
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto f = make(co_await asio::this_coro::executor, inv);
    co_await f.pass->request_recovery_pass("initial");
    // Sent while the first pass is still settling, so it is folded. This is the debt that must
    // survive when the inventory fails.
    co_await f.pass->request_recovery_pass("abnormal_offline");
    co_await sleep_for(50ms);
    EXPECT_FALSE(f.pass->current_ulmar_round());
    auto state = f.pass->recovery_pass_state();
    EXPECT_FALSE(state->in_pass);
    // The failure ends the pass without starting the owed one by itself; a single error line after
    // 50 ms confirms that no second inventory was tried.
    EXPECT_TRUE(state->pending);
    co_await f.tasks->shutdown(1s);
  });
  EXPECT_EQ(capture.with_message("RECOVERY: net_inventory failed: AMQP error: broker down").size(), 1u);
}

// Nothing here completes a round, so only the 30 ms bound can end it. Each pass takes roughly its
// 10 ms settle time plus the bound, so the first and the folded one both fit well within the 200
// ms wait.
TEST(RecoveryPass, ARoundThatNeverCompletesEndsAfterItsBound) {
  Inventories inv;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto f = make(co_await asio::this_coro::executor, inv, 30ms);
    co_await f.pass->request_recovery_pass("initial");
    co_await f.pass->request_recovery_pass("pool_consuming");
    co_await sleep_for(200ms);
    // The wedged round was ended; the folded request became the next pass.
    EXPECT_EQ(inv.rpc_ids.size(), 2u) << "the first pass, then the one its folded request was owed";
    EXPECT_FALSE(f.pass->recovery_pass_state()->in_pass) << "the second round ended after its bound too";
    co_await f.tasks->shutdown(1s);
  });
}

}  // namespace
}  // namespace recovery_pass_test
