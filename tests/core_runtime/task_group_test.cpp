#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_blocking.hpp"
#include "core/runtime/task_group.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/span.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::core::runtime::TaskGroup;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A multi-threaded runtime, as the service has: tasks resume on any of its threads.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::jthread> threads;
  explicit Runtime(int n = 4) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
  }
  // Runs `body` on the runtime and waits for its result on the calling thread.
  template <class T>
  T wait(asio::awaitable<T> body) {
    std::promise<T> done;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
      });
    } else {
      asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v));
      });
    }
    return done.get_future().get();
  }
};

TEST(TaskGroup, JoinWaitsForEveryTaskAndCountsThem) {
  Runtime rt;
  TaskGroup group(rt.io.get_executor(), "test");
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(group.spawn("worker", [](std::atomic<int>& f, int i) -> asio::awaitable<void> {
      co_await sleep_for(std::chrono::milliseconds(5 * (i % 4)));
      ++f;
    }(finished, i)));
  }
  EXPECT_GT(group.running(), 0u);
  EXPECT_TRUE(rt.wait(group.join(10s)));
  EXPECT_EQ(finished.load(), 20);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_TRUE(rt.wait(group.join(0s))) << "an empty group joins at once";
}

TEST(TaskGroup, ShutdownCancelsWaitingTasksQuietlyAndRefusesNewOnes) {
  Runtime rt;
  TaskGroup group(rt.io.get_executor(), "test");
  std::atomic<int> started{0}, reached_end{0};
  for (int i = 0; i < 50; ++i) {
    group.spawn("sleeper", [](std::atomic<int>& s, std::atomic<int>& e) -> asio::awaitable<void> {
      ++s;
      co_await sleep_for(1h);
      ++e;
    }(started, reached_end));
  }
  while (started.load() < 50) std::this_thread::sleep_for(1ms);
  ScopedCapture capture(Level::Warn);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.wait(group.shutdown(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(reached_end.load(), 0);
  EXPECT_TRUE(capture.events().empty()) << "a cancelled task ends without a log line";

  bool ran = false;
  EXPECT_FALSE(group.spawn("late", [](bool& r) -> asio::awaitable<void> {
    r = true;
    co_return;
  }(ran)));
  rt.wait(sleep_for(20ms));
  EXPECT_FALSE(ran) << "a closed group starts nothing";
}

TEST(TaskGroup, CancellationRightAfterSpawnStopsTheTaskAtItsFirstWait) {
  Runtime rt;
  for (int round = 0; round < 200; ++round) {
    TaskGroup group(rt.io.get_executor(), "test");
    std::atomic<bool> after_wait{false};
    group.spawn("quick", [](std::atomic<bool>& a) -> asio::awaitable<void> {
      co_await sleep_for(1h);
      a = true;
    }(after_wait));
    group.cancel();
    // The join wakes when the task ends, not when its bound passes, even when the task ends
    // before the joiner starts waiting.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt.wait(group.join(10s))) << "round " << round;
    ASSERT_LT(std::chrono::steady_clock::now() - before, 5s) << "round " << round;
    ASSERT_FALSE(after_wait.load());
  }
}

// A task that spawns into its own group as it runs (the recovery pass does) must not find the
// group's lock still held by its own start: a new strand can share its implementation with the
// spawning one, so a start run inline would deadlock on the first such spawn.
asio::awaitable<void> spawn_chain(TaskGroup& group, std::atomic<int>& count, int left) {
  ++count;
  if (left > 0) group.spawn("link", spawn_chain(group, count, left - 1));
  co_return;
}

TEST(TaskGroup, ATaskMaySpawnIntoItsOwnGroup) {
  Runtime rt;
  TaskGroup group(rt.io.get_executor(), "test");
  std::atomic<int> count{0};
  constexpr int kLinks = 2000;
  ASSERT_TRUE(group.spawn("first", spawn_chain(group, count, kLinks)));
  EXPECT_TRUE(rt.wait(group.join(30s)));
  EXPECT_EQ(count.load(), kLinks + 1);
}

TEST(TaskGroup, JoinIsBoundedAndShutdownNamesWhatIsLeft) {
  Runtime rt;
  ndd::core::runtime::BlockingPool blocking(1);
  TaskGroup group(rt.io.get_executor(), "test");
  std::atomic<bool> release{false};
  // Blocking work cannot be interrupted: the task outlives its cancellation until the work ends.
  group.spawn("stubborn", [](ndd::core::runtime::BlockingPool& b, std::atomic<bool>& r) -> asio::awaitable<void> {
    co_await ndd::core::runtime::run_blocking(b, [&] {
      while (!r.load()) std::this_thread::sleep_for(1ms);
    });
  }(blocking, release));
  rt.wait(sleep_for(20ms));
  ScopedCapture capture(Level::Warn);
  EXPECT_FALSE(rt.wait(group.shutdown(50ms)));
  auto lines = capture.events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "test: 1 task(s) still running after 50 ms: stubborn");
  release = true;
  EXPECT_TRUE(rt.wait(group.join(10s)));
}

TEST(TaskGroup, AnEscapingExceptionIsLoggedWithTheTaskName) {
  ScopedCapture capture(Level::Error);
  TaskGroup* group_ptr = nullptr;
  run([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor, "test");
    group_ptr = &group;
    group.spawn("broken", []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("invariant broken");
    }());
    group.spawn("fine", []() -> asio::awaitable<void> { co_await sleep_for(2ms); }());
    EXPECT_TRUE(co_await group.join(5s));
  });
  auto lines = capture.events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "task 'broken' of test ended with an exception: invariant broken");
}

TEST(TaskGroup, SpawnsAndCancelsFromManyThreadsAtOnce) {
  Runtime rt(4);
  TaskGroup group(rt.io.get_executor(), "test");
  std::atomic<int> ended{0};
  std::vector<std::jthread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        group.spawn("churn", [](std::atomic<int>& e, int i) -> asio::awaitable<void> {
          struct Count {
            std::atomic<int>& e;
            ~Count() { ++e; }
          } count{e};
          co_await sleep_for(i % 3 == 0 ? 1h : std::chrono::milliseconds(i % 5));
        }(ended, i));
        if (i % 50 == 0) group.cancel();
      }
    });
  }
  spawners.clear();
  EXPECT_TRUE(rt.wait(group.shutdown(10s)));
  EXPECT_EQ(ended.load(), 1000) << "every task frame ended";
}

// A task logs under its span on whichever thread it resumes, its blocking work too; a task
// spawned without one logs outside any span even when its spawner had one.
TEST(TaskGroup, TasksLogUnderTheirSpanAcrossThreadsAndBlockingWork) {
  Runtime rt(4);
  ndd::core::runtime::BlockingPool blocking(2);
  TaskGroup group(rt.io.get_executor(), "test");
  ScopedCapture capture(Level::Info);
  constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::test";
  auto work = [&](int n) -> asio::awaitable<void> {
    for (int step = 0; step < 5; ++step) {
      NLOG_INFO(kLogTarget, "task {} step {}", n, step);
      co_await sleep_for(1ms);
      co_await ndd::core::runtime::run_blocking(blocking, [&] { NLOG_INFO(kLogTarget, "task {} blocking {}", n, step); });
    }
  };
  {
    nivaro_observability::SpanGuard outer(nivaro_observability::Span::root("spawner"));
    for (int n = 0; n < 8; ++n) {
      nivaro_observability::Span span;
      if (n % 2 == 0) span = nivaro_observability::Span::root("request", {{"n", std::int64_t{n}}});
      group.spawn("worker", work(n), span);
    }
  }
  ASSERT_TRUE(rt.wait(group.join(10s)));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 8u * 10u);
  for (const auto& e : events) {
    const int n = e.message[5] - '0';
    if (n % 2 == 0) {
      ASSERT_TRUE(e.span) << e.message;
      EXPECT_EQ(e.span->name, "request") << e.message;
      EXPECT_EQ(nivaro_observability::testing::value_as<std::int64_t>(e.span->field("n")), n) << e.message;
    } else {
      EXPECT_FALSE(e.span) << e.message << " carries " << e.span->name;
    }
  }
}

}  // namespace
