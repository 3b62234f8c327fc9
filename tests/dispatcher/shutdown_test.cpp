// The order of the stop: consumers first, then in-flight requests finish (or are cancelled after
// their bound), then the background tasks.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "dispatcher/shutdown.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::core::runtime::TaskGroup;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// What the tasks did, in order.
struct Journal {
  // Guards lines while tasks append through add. The tests read lines directly, and do so only
  // after nivaro_test::run has returned.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer lives in this coroutine's frame, so it stays alive while the wait is suspended. With
  // use_awaitable a cancelled wait comes back as an exception, which the catch blocks below depend
  // on.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs until cancelled and notes how it ended.
asio::awaitable<void> loop_until_cancelled(Journal& j, std::string name) {
  try {
    // An hour is far beyond the test's own bounds, so in practice only cancellation ends this
    // wait.
    co_await sleep_for(1h);
  } catch (...) {
    j.add(name + " cancelled");
    // Rethrown so that the group still sees the task end by cancellation; the journal line is only
    // a side note.
    throw;
  }
}

asio::awaitable<void> request(Journal& j, std::string name, std::chrono::milliseconds work) {
  try {
    co_await sleep_for(work);
  } catch (...) {
    j.add(name + " cancelled");
    throw;
  }
  // Reached only when the wait ran its full time, so a request that ends writes one line, either
  // answered or cancelled.
  j.add(name + " answered");
}

TEST(StopInOrder, RequestsInFlightAnswerBeforeTheBackgroundStops) {
  Journal j;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup consumers(ex, "consumers"), requests(ex, "requests"), background(ex, "background");
    consumers.spawn("dispatch consumer", loop_until_cancelled(j, "consumer"));
    background.spawn("maintenance", loop_until_cancelled(j, "maintenance"));
    requests.spawn("vm-list", request(j, "vm-list", 100ms));
    requests.spawn("vm-statuses", request(j, "vm-statuses", 30ms));
    // Gives the spawned tasks time to enter their try blocks; one cancelled before that would
    // leave no line in the journal.
    co_await sleep_for(5ms);
    // Both requests, at 100 ms and 30 ms, fit well inside the 5 s drain bound, so neither may be
    // cancelled.
    co_await ndd::dispatcher::stop_in_order(consumers, requests, background, {.drain = 5s, .background = 5s});
    EXPECT_EQ(consumers.running() + requests.running() + background.running(), 0u);
    EXPECT_FALSE(requests.spawn("late", request(j, "late", 1ms))) << "no new request once the stop began";
  });
  // The shorter request answers first although it was spawned second, and maintenance ends only
  // after both.
  EXPECT_EQ(j.lines, (std::vector<std::string>{"consumer cancelled", "vm-statuses answered", "vm-list answered",
                                               "maintenance cancelled"}));
}

TEST(StopInOrder, ARequestBeyondTheDrainBoundIsCancelledAndNamed) {
  Journal j;
  ScopedCapture capture(Level::Warn);
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup consumers(ex, "consumers"), requests(ex, "requests"), background(ex, "background");
    requests.spawn("vms-start", request(j, "vms-start", 1h));
    background.spawn("timer", loop_until_cancelled(j, "timer"));
    co_await sleep_for(5ms);
    // The request needs an hour and the bound is 50 ms, so the drain must give up and cancel it
    // before the timer task is stopped.
    co_await ndd::dispatcher::stop_in_order(consumers, requests, background, {.drain = 50ms, .background = 5s});
  });
  EXPECT_EQ(j.lines, (std::vector<std::string>{"vms-start cancelled", "timer cancelled"}));
  auto warned = capture.with_message("1 request(s) still in flight after 50 ms; cancelling them");
  // An assertion, since the next line reads the first element.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "nivaro_dedezu_dispatcher::dispatcher");
}

}  // namespace
