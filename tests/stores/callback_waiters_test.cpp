// Callback waiters: the outcome reaches the waiting handler whether it was signalled before or
// during the wait, also from another thread while the waiter's loop goes; releases, second
// registrations, cancellation and expiry by time.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "stores/request_stores.hpp"
#include "fixtures.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

using namespace ndd::stores;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using stores_test::FakeClock;
using json = nlohmann::json;
namespace asio = boost::asio;
using Outcome = ndd::Result<CallbackOutcome, ndd::error::DispatcherError>;

constexpr auto kLong = std::chrono::seconds(30);

std::string text_of(const Outcome& o) { return o ? o->reply.dump() : o.error().to_string(); }

TEST(CallbackWaiters, AnOutcomeSignalledBeforeTheWaitIsDelivered) {
  CallbackWaiters waiters;
  auto rx = waiters.register_waiter("k").value();
  EXPECT_TRUE(waiters.signal("k", json{{"result", {{"code", 1}}}}, true));
  EXPECT_TRUE(waiters.signal("k", json{{"second", true}}, true));
  auto o = run(CallbackWaiters::wait(rx, kLong));
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_TRUE(o->ok);
  EXPECT_EQ(o->reply, (json{{"result", {{"code", 1}}}})) << "the first outcome wins";
  // Even with its deadline passed, a wait first takes what is queued.
  auto second = run(CallbackWaiters::wait(rx, std::chrono::nanoseconds(0)));
  EXPECT_EQ(text_of(second), R"({"second":true})");
  EXPECT_TRUE(waiters.contains("k")) << "waiting does not release";
}

TEST(CallbackWaiters, AnOutcomeSignalledDuringTheWaitWakesIt) {
  CallbackWaiters waiters;
  auto rx = waiters.register_waiter("k").value();
  auto o = run([&]() -> asio::awaitable<Outcome> {
    // The signal comes from another task once the wait is suspended.
    asio::post(co_await asio::this_coro::executor, [&] { waiters.signal("k", json{{"error", nullptr}}, false); });
    co_return co_await CallbackWaiters::wait(rx, std::chrono::nanoseconds::max());
  });
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_FALSE(o->ok);
  EXPECT_EQ(o->reply, (json{{"error", nullptr}}));
}

// A reply handler signals from its own thread while the waiting handler's event loop ends with the
// wait and goes at once, as a request's loop may. The signal must be done with the loop's channels
// by then: one that outlived the loop with the waiter's channel destroyed it after its loop's
// channel service was gone (a use after free, or a hang on the freed service's lock). Many rounds,
// since it takes the signalling thread being held up at the wrong moment; under AddressSanitizer a
// single such round fails the suite.
TEST(CallbackWaiters, ASignalFromAnotherThreadIsDoneBeforeTheWaitersLoopGoes) {
  // Both threads on one processor: the waiter, woken by the ring, then mostly runs at once and
  // ends its loop while the signalling thread is still inside its signal.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }
  } restore{before};
  CallbackWaiters waiters;
  for (int round = 0; round < 2000; ++round) {
    const std::string id = "k" + std::to_string(round);
    auto rx = waiters.register_waiter(id).value();
    std::atomic<bool> waiting{false};
    std::thread signaller([&] {
      while (!waiting) std::this_thread::yield();
      waiters.signal(id, json{{"round", round}}, true);
    });
    std::optional<Outcome> got;
    {
      asio::io_context loop;
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            // Runs once the wait below is suspended.
            asio::post(co_await asio::this_coro::executor, [&] { waiting = true; });
            got = co_await CallbackWaiters::wait(rx, kLong);
          },
          asio::detached);
      loop.run();
    }
    signaller.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(text_of(*got), json({{"round", round}}).dump());
  }
}

TEST(CallbackWaiters, NoOutcomeInTimeIsATimeOutAndTheEntryStays) {
  CallbackWaiters waiters;
  auto rx = waiters.register_waiter("k").value();
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::milliseconds(20))}) {
    EXPECT_EQ(text_of(run(CallbackWaiters::wait(rx, timeout))), "Callback wait timeout: callback wait timeout");
  }
  EXPECT_TRUE(waiters.contains("k"));
  // A late reply is queued on the entry, and goes with it at release.
  EXPECT_TRUE(waiters.signal("k", json::object(), true));
  waiters.release("k");
  EXPECT_FALSE(waiters.contains("k"));
}

TEST(CallbackWaiters, SignalsWithoutAWaiterAreSilent) {
  CallbackWaiters waiters;
  ScopedCapture cap(Level::Trace);
  EXPECT_FALSE(waiters.signal("never", json::object(), true));
  auto rx = waiters.register_waiter("k").value();
  waiters.release("k");
  EXPECT_FALSE(waiters.signal("k", json::object(), true));
  waiters.release("k");
  EXPECT_TRUE(cap.events().empty());
  EXPECT_EQ(text_of(run(CallbackWaiters::wait(rx, kLong))),
            "Callback wait channel closed before outcome: callback wait channel closed before outcome");
}

TEST(CallbackWaiters, ASecondRegistrationIsRefusedAndTheFirstWaiterKeepsWorking) {
  CallbackWaiters waiters;
  auto first = waiters.register_waiter("k").value();
  ScopedCapture cap(Level::Warn);
  auto second = waiters.register_waiter("k");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Internal error: callback waiter already registered: k");
  ASSERT_EQ(cap.with_message("CallbackWaiters: second registration refused").size(), 1u);
  EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(
                cap.with_message("CallbackWaiters: second registration refused")[0].field("rpc_id")),
            "k");
  EXPECT_TRUE(waiters.signal("k", json{{"n", 1}}, true));
  EXPECT_EQ(text_of(run(CallbackWaiters::wait(first, kLong))), R"({"n":1})");
}

TEST(CallbackWaiters, ReleaseWhileWaitingClosesTheWait) {
  CallbackWaiters waiters;
  auto rx = waiters.register_waiter("k").value();
  auto o = run([&]() -> asio::awaitable<Outcome> {
    asio::post(co_await asio::this_coro::executor, [&] { waiters.release("k"); });
    co_return co_await CallbackWaiters::wait(rx, kLong);
  });
  EXPECT_EQ(text_of(o), "Callback wait channel closed before outcome: callback wait channel closed before outcome");
}

TEST(CallbackWaiters, DroppingTheReceiverReleasesOnlyItsOwnEntry) {
  CallbackWaiters waiters;
  {
    auto rx = waiters.register_waiter("k").value();
    EXPECT_TRUE(waiters.contains("k"));
  }
  EXPECT_FALSE(waiters.contains("k"));
  // A receiver whose entry was released and registered anew leaves the new one alone.
  auto old_rx = waiters.register_waiter("k").value();
  waiters.release("k");
  auto new_rx = waiters.register_waiter("k").value();
  { auto gone = std::move(old_rx); }
  EXPECT_TRUE(waiters.contains("k"));
  EXPECT_TRUE(waiters.signal("k", json{{"to", "new"}}, true));
  EXPECT_EQ(text_of(run(CallbackWaiters::wait(new_rx, kLong))), R"({"to":"new"})");
}

TEST(CallbackWaiters, ACancelledWaitReleasesItsWaiter) {
  CallbackWaiters waiters;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Outcome> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto rx = waiters.register_waiter("k").value();
        result = co_await CallbackWaiters::wait(rx, kLong);
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  io.poll();
  ASSERT_TRUE(waiters.contains("k")) << "waiting";
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result), "Internal error: callback wait cancelled");
  EXPECT_FALSE(waiters.contains("k")) << "the handler's frame is gone, so is its waiter";
}

TEST(CallbackWaiters, StaleEntriesAreEvictedByTimeWithoutANewRegistration) {
  FakeClock clock;
  RequestStores stores(clock.clock());
  stores.init_callback_waiters();
  auto waiters = stores.callback_waiters().value();
  auto old_rx = waiters->register_waiter("old").value();
  clock.advance(std::chrono::seconds(1));
  auto young_rx = waiters->register_waiter("young").value();

  clock.advance(std::chrono::seconds(3599));
  ScopedCapture cap(Level::Warn);
  stores.sweep_expired();
  EXPECT_TRUE(waiters->contains("old")) << "exactly 3600 s is not yet stale";
  clock.advance(std::chrono::nanoseconds(1));
  stores.sweep_expired();
  EXPECT_FALSE(waiters->contains("old"));
  EXPECT_TRUE(waiters->contains("young"));
  auto evicted = cap.with_message("CallbackWaiters: evicting stale waiter (TTL expired)");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(evicted[0].field("rpc_id")), "old");
  EXPECT_EQ(text_of(run(CallbackWaiters::wait(old_rx, kLong))),
            "Callback wait channel closed before outcome: callback wait channel closed before outcome");
  // A registration evicts as well.
  clock.advance(std::chrono::seconds(1));
  auto other = waiters->register_waiter("other").value();
  EXPECT_FALSE(waiters->contains("young"));
}

TEST(CallbackWaiters, APoisonedTableRefusesForGood) {
  CallbackWaiters waiters;
  try {
    auto locked = waiters.lock().value();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  ScopedCapture cap(Level::Error);
  const std::string poisoned =
      "Internal error: callback_waiters mutex poisoned: poisoned lock: another task failed inside";
  for (int i = 0; i < 2; ++i) {
    auto r = waiters.register_waiter("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), poisoned);
  }
  EXPECT_FALSE(waiters.signal("k", json::object(), true));
  waiters.release("k");
  EXPECT_EQ(cap.with_message("CallbackWaiters: lock failed on signal").size(), 1u);
  EXPECT_EQ(cap.with_message("CallbackWaiters: lock failed on release").size(), 1u);
}

}  // namespace
