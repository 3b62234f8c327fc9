// The order of the stop: consumers first, then in-flight requests finish (or are cancelled after
// their bound) while the consumers of the instance's reply queues still take replies, then those
// (the replies being applied finishing within their own bound), then the background tasks.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "road/shutdown.hpp"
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
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs until cancelled and notes how it ended.
asio::awaitable<void> loop_until_cancelled(Journal& j, std::string name) {
  try {
    co_await sleep_for(1h);
  } catch (...) {
    j.add(name + " cancelled");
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
  j.add(name + " answered");
}

// A signal a task can wait for; the waiter does not tell it from its own cancellation, so it
// is only used where nothing is cancelled.
struct Signal {
  asio::steady_timer timer;
  explicit Signal(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void raise() { timer.cancel(); }
};

// A consumer that raises `stopped` once it has been cancelled.
asio::awaitable<void> consumer_until_cancelled(Journal& j, Signal& stopped) {
  try {
    co_await sleep_for(1h);
  } catch (...) {
    j.add("consumer cancelled");
    stopped.raise();
    throw;
  }
}

// A request that finishes only after `start` and raises `done` when it has answered, so the
// order does not depend on how fast the machine is.
asio::awaitable<void> request_after(Journal& j, std::string name, Signal& start, Signal* done) {
  co_await start.wait();
  co_await sleep_for(1ms);
  j.add(name + " answered");
  if (done != nullptr) done->raise();
}

TEST(StopInOrder, RequestsInFlightAnswerBeforeTheBackgroundStops) {
  Journal j;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup consumers(ex, "consumers"), requests(ex, "requests"), background(ex, "background");
    Signal consumer_stopped(ex), statuses_answered(ex);
    consumers.spawn("dispatch consumer", consumer_until_cancelled(j, consumer_stopped));
    background.spawn("maintenance", loop_until_cancelled(j, "maintenance"));
    requests.spawn("vm-list", request_after(j, "vm-list", statuses_answered, nullptr));
    requests.spawn("vm-statuses", request_after(j, "vm-statuses", consumer_stopped, &statuses_answered));
    co_await sleep_for(5ms);
    co_await ndd::road::stop_in_order(consumers, requests, background, {.drain = 5s, .background = 5s});
    EXPECT_EQ(consumers.running() + requests.running() + background.running(), 0u);
    EXPECT_FALSE(requests.spawn("late", request(j, "late", 1ms))) << "no new request once the stop began";
  });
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
    co_await ndd::road::stop_in_order(consumers, requests, background, {.drain = 50ms, .background = 5s});
  });
  EXPECT_EQ(j.lines, (std::vector<std::string>{"vms-start cancelled", "timer cancelled"}));
  auto warned = capture.with_message("1 request(s) still in flight after 50 ms; cancelling them");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "nivaro_dedezu_dispatcher::dispatcher");
}

// A request waiting for its agent's reply gets it: the reply consumer goes on through the drain
// and stops only once the request answered; the reply it was applying then still finishes.
TEST(StopInOrder, TheReplyConsumersTakeRepliesUntilTheRequestsAreDone) {
  Journal j;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup consumers(ex, "consumers"), requests(ex, "requests"), reply_consumers(ex, "reply consumers"),
        replies(ex, "replies"), background(ex, "background");
    Signal dispatch_stopped(ex), reply_arrived(ex), answered(ex), replies_stopped(ex);
    consumers.spawn("dispatch consumer", consumer_until_cancelled(j, dispatch_stopped));
    // The reply comes once the intake stopped; the reply consumer then runs until cancelled.
    reply_consumers.spawn("reply consumer", [](Journal& j, Signal& intake_stopped, Signal& stopped, Signal& arrived,
                                               TaskGroup& replies) -> asio::awaitable<void> {
      co_await intake_stopped.wait();
      replies.spawn("reply", [](Journal& j, Signal& arrived, Signal& consumer_stopped) -> asio::awaitable<void> {
        j.add("reply applied");
        arrived.raise();
        co_await consumer_stopped.wait();
        j.add("reply done");
      }(j, arrived, stopped));
      try {
        co_await sleep_for(1h);
      } catch (...) {
        j.add("reply consumer cancelled");
        stopped.raise();
        throw;
      }
    }(j, dispatch_stopped, replies_stopped, reply_arrived, replies));
    background.spawn("maintenance", loop_until_cancelled(j, "maintenance"));
    requests.spawn("vm-check-configuration", [](Journal& j, Signal& arrived) -> asio::awaitable<void> {
      co_await arrived.wait();
      j.add("vm-check-configuration answered");
    }(j, reply_arrived));
    co_await sleep_for(5ms);
    co_await ndd::road::stop_in_order(consumers, requests, {reply_consumers, replies}, background,
                                      {.drain = 5s, .replies = 5s, .background = 5s});
    EXPECT_EQ(consumers.running() + requests.running() + reply_consumers.running() + replies.running() +
                  background.running(),
              0u);
  });
  EXPECT_EQ(j.lines, (std::vector<std::string>{"consumer cancelled", "reply applied", "vm-check-configuration answered",
                                               "reply consumer cancelled", "reply done", "maintenance cancelled"}));
}

TEST(StopInOrder, AReplyBeyondItsBoundIsCancelledAndCounted) {
  Journal j;
  ScopedCapture capture(Level::Warn);
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup consumers(ex, "consumers"), requests(ex, "requests"), reply_consumers(ex, "reply consumers"),
        replies(ex, "replies"), background(ex, "background");
    replies.spawn("reply", request(j, "reply", 1h));
    co_await sleep_for(5ms);
    co_await ndd::road::stop_in_order(consumers, requests, {reply_consumers, replies}, background,
                                      {.drain = 5s, .replies = 50ms, .background = 5s});
  });
  EXPECT_EQ(j.lines, (std::vector<std::string>{"reply cancelled"}));
  EXPECT_EQ(capture.with_message("1 agent repl(ies) still being applied after 50 ms; cancelling them").size(), 1u);
}

}  // namespace
