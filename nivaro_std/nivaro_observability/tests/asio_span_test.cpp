// The span executor: a coroutine logs under its span on whichever thread it resumes, and nothing
// it entered leaks into the handlers that run after it on the same thread.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "nivaro_observability/asio_span.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/testing.hpp"

namespace nivaro_observability {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::CapturedEvent;
using testing::ScopedCapture;
using testing::value_as;

// Runs coroutines and plain handlers on an io_context and checks which span is current in each. An
// executor from with_span carries the span, so the work it runs, and children spawned on it, log
// under that span, while handlers on the bare io_context see none. Pool drives the context on
// several threads and turns coroutine exceptions into test failures; hop_thread forces a resume on
// a different thread. Log events land in a ScopedCapture, which the tests read after Pool::run has
// joined its threads. Everything the coroutines capture by reference must live until then.
constexpr std::string_view kTarget = "span_test";

// Outermost span first: a "step" entered under "request" gives {"request", "step"}.
std::vector<std::string> scope_names(const CapturedEvent& ev) {
  std::vector<std::string> names;
  for (const auto& s : ev.span_scope) names.push_back(s.name);
  return names;
}

// Runs `io` on `threads` threads until it runs out of work; exceptions of the coroutines
// spawned with `on_done()` are reported.
class Pool {
 public:
  // Completion handler for co_spawn; a null exception_ptr means a normal end. It holds this, so
  // the Pool must outlive the run.
  auto on_done() {
    return [this](std::exception_ptr e) {
      if (!e) return;
      std::lock_guard lk(mu_);
      failures_.push_back(e);
    };
  }
  // Work must be spawned before the call, since io.run() returns as soon as nothing is
  // outstanding.
  void run(asio::io_context& io, int threads) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    for (auto& t : pool) t.join();
    // Read without the lock, as the joins above have ended every thread that could add to it.
    for (const auto& e : failures_) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "coroutine failed: " << ex.what();
      }
    }
  }

 private:
  // Coroutines may finish on several threads at once and share this list.
  std::mutex mu_;
  std::vector<std::exception_ptr> failures_;
};

TEST(SpanExecutor, IsAStandardExecutorThatKeepsItsSpanThroughEveryProperty) {
  asio::io_context io;
  const Span request = Span::root("request");
  const auto ex = with_span(io.get_executor(), request);
  using Ex = std::decay_t<decltype(ex)>;
  static_assert(asio::execution::is_executor<Ex>::value);
  // Compared by type: wrapping an already wrapped executor must not nest, or the type would grow
  // with each call.
  static_assert(std::is_same_v<decltype(with_span(ex, Span())), Ex>, "a second span replaces the first");

  EXPECT_EQ(&asio::query(ex, asio::execution::context), &io);
  const auto never = asio::require(ex, asio::execution::blocking.never);
  // The property has to reach the inner executor while the wrapper and its span survive the
  // require.
  EXPECT_EQ(asio::query(never, asio::execution::blocking), asio::execution::blocking.never);
  EXPECT_EQ(never.span(), request);
  EXPECT_EQ(asio::prefer(ex, asio::execution::outstanding_work.tracked).span(), request);
  EXPECT_EQ(asio::prefer(ex, asio::execution::relationship.continuation).span(), request);
  EXPECT_EQ(ex, with_span(io.get_executor(), request));
  // Equality goes by the span itself, not its name: two roots both called "request" differ.
  EXPECT_NE(ex, with_span(io.get_executor(), Span::root("request")));
  EXPECT_FALSE(with_span(ex, Span()).span());

  const asio::any_io_executor any = ex;
  // The type-erased executor must hold the wrapper; erasing down to the inner executor would lose
  // the span.
  ASSERT_NE(any.target<Ex>(), nullptr);
  EXPECT_EQ(any, asio::any_io_executor(with_span(io.get_executor(), request)));

  // Whichever way a function reaches it, it runs under the span; the handler after it sees none.
  std::multiset<std::string> seen;
  const auto note = [&seen] { seen.insert(Span::current() ? std::string(Span::current().name()) : "-"); };
  asio::post(any, note);
  asio::dispatch(ex, note);
  asio::defer(ex, note);
  // Here the strand is outermost and passes its work on to the span executor beneath it.
  asio::post(asio::make_strand(ex), note);
  asio::steady_timer timer(any, 0ms);
  // The lambda has no executor of its own, so the timer's is used, and with it the span.
  timer.async_wait([&](auto) { note(); });
  io.run();
  // Posted to the bare context, so the "-" it records shows that the earlier handlers left no span
  // on this thread.
  asio::post(io, note);
  // Running out of work stopped the context; without restart the second run would return at once.
  io.restart();
  io.run();
  EXPECT_EQ(seen, (std::multiset<std::string>{"request", "request", "request", "request", "request", "-"}));
}

// Resumes the calling coroutine on another thread of the pool: a plain handler runs on the thread
// it leaves, notes the span it sees there and holds that thread until the coroutine has moved.
asio::awaitable<void> hop_thread(asio::io_context& io, std::vector<std::string>& seen_by_holder) {
  // Held by shared_ptr, as the holder may still be inside wait when the coroutine returns and its
  // frame is gone.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
  };
  struct Holder {
    asio::io_context* io;
    std::shared_ptr<Shared> shared;
    std::thread::id from;
    std::vector<std::string>* seen;
    void operator()() const {
      // Any pool thread may pick the handler up; it posts itself again until the thread the
      // coroutine left takes it.
      if (std::this_thread::get_id() != from) {
        asio::post(*io, *this);
        return;
      }
      seen->push_back(Span::current() ? std::string(Span::current().name()) : "-");
      std::unique_lock lk(shared->mu);
      // Blocks a whole pool thread, so the pool needs at least two: with one, the coroutine could
      // never resume to set arrived.
      shared->cv.wait(lk, [this] { return shared->arrived; });
    }
  };
  const auto shared = std::make_shared<Shared>();
  const auto from = std::this_thread::get_id();
  // Goes through the plain context, so a span seen by the holder could only be one the coroutine
  // left behind.
  asio::post(io, Holder{&io, shared, from, &seen_by_holder});
  const auto ex = co_await asio::this_coro::executor;
  // Gives up the thread at least once, then again for as long as it wakes on the old one.
  do {
    co_await asio::post(ex, asio::use_awaitable);
  } while (std::this_thread::get_id() == from);
  {
    // Changed under the mutex so the holder cannot miss it between testing the flag and going to
    // sleep.
    std::lock_guard lk(shared->mu);
    shared->arrived = true;
  }
  shared->cv.notify_all();
}

asio::awaitable<void> log_child(const char* message) {
  NLOG_INFO(kTarget, "{} first step", message);
  // Suspends once, so the second line is logged from a resumed handler and shows that the span is
  // restored.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  NLOG_INFO(kTarget, "{} second step", message);
}

TEST(SpanExecutor, ACoroutineLogsUnderItsSpanOnEveryThreadItResumesOn) {
  ScopedCapture capture(Level::Info);
  asio::io_context io(2);
  Pool pool;
  std::vector<std::string> seen_by_holder;
  std::thread::id before, after;
  // The two fields are read back at the end from the captured event's span.
  const Span request = Span::root("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
  asio::co_spawn(
      with_span(io.get_executor(), request),
      [&]() -> asio::awaitable<void> {
        NLOG_INFO(kTarget, "started");
        {
          SpanGuard step(Span("step"));  // held across the suspension below
          NLOG_INFO(kTarget, "in a guard");
          before = std::this_thread::get_id();
          co_await hop_thread(io, seen_by_holder);
          after = std::this_thread::get_id();
          NLOG_INFO(kTarget, "after the hop");
        }
        const auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        NLOG_INFO(kTarget, "after a timer");
        // The hour never passes: the post completes first and the || operator cancels the timer.
        timer.expires_after(1h);
        co_await (timer.async_wait(asio::use_awaitable) || asio::post(ex, asio::use_awaitable));
        NLOG_INFO(kTarget, "after an awaitable operator");
        // The child gets its span from the executor alone; none is passed to it.
        co_await asio::co_spawn(ex, log_child("child"), asio::use_awaitable);
        // An empty span replaces the request span, so this child logs with no scope at all.
        co_await asio::co_spawn(with_span(ex, Span()), log_child("cut-off child"), asio::use_awaitable);
        // A span named in the call replaces the current one, so the expected scope is "callback"
        // without "request".
        NLOG_INFO_IN(Span::root("callback"), kTarget, "explicit");
      },
      pool.on_done());
  pool.run(io, 2);

  EXPECT_NE(before, after) << "the coroutine moved to the other thread";
  EXPECT_EQ(seen_by_holder, std::vector<std::string>{"-"}) << "the thread it left kept no span";
  const struct {
    const char* message;
    std::vector<std::string> scope;
  } cases[] = {
      {"started", {"request"}},
      {"in a guard", {"request", "step"}},
      {"after the hop", {"request"}},  // a guard's span ends with the step it was entered in
      {"after a timer", {"request"}},
      {"after an awaitable operator", {"request"}},
      {"child first step", {"request"}},
      {"child second step", {"request"}},
      {"cut-off child first step", {}},
      {"cut-off child second step", {}},
      {"explicit", {"callback"}},
  };
  for (const auto& c : cases) {
    const auto events = capture.with_message(c.message);
    // "child first step" is also the tail of "cut-off child first step", so a count of one relies
    // on with_message comparing whole messages.
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(scope_names(events[0]), c.scope) << c.message;
  }
  const auto started = capture.with_message("started").at(0);
  ASSERT_TRUE(started.span);
  EXPECT_EQ(value_as<std::string>(started.span->field("method")), "vm-list");
  EXPECT_EQ(value_as<std::int64_t>(started.span->field("uid")), 7);
  // The test's own thread never ran the context, and spawning under a span must not make it
  // current here.
  EXPECT_FALSE(Span::current());
}

TEST(SpanExecutor, AFieldRecordedOnItsSpanIsSeenByTheStepsAfterItOnEveryThread) {
  ScopedCapture capture(Level::Info);
  asio::io_context io(2);
  Pool pool;
  std::vector<std::string> seen_by_holder;
  std::thread::id recorded_on, seen_on;
  const Span request = Span::root("request", {{"rpc_id", std::string("r1")}, {"sync", true}});
  asio::co_spawn(
      with_span(io.get_executor(), request),
      [&]() -> asio::awaitable<void> {
        // Logged before anything is recorded; its event must keep two fields, so capturing has to
        // copy the span's state at that moment.
        NLOG_INFO(kTarget, "received");
        // The span as the executor carries it, not a new one: no new executor, no new spawn.
        const auto ex = co_await asio::this_coro::executor;
        // The coroutine sees a type-erased executor; target gives back the wrapper, and null if
        // the type named here is not exactly the stored one.
        ex.target<SpanExecutor<asio::io_context::executor_type>>()->span().record("method", std::string("vm-list"));
        recorded_on = std::this_thread::get_id();
        co_await hop_thread(io, seen_by_holder);
        seen_on = std::this_thread::get_id();
        NLOG_INFO(kTarget, "method known");
        // Reaches the same span by the other way, as the current one after the hop. The child
        // starts later and must see "uid" too.
        Span::current().record("uid", std::int64_t{7});
        co_await asio::co_spawn(ex, log_child("child"), asio::use_awaitable);
      },
      pool.on_done());
  pool.run(io, 2);

  EXPECT_NE(recorded_on, seen_on) << "the coroutine moved to the other thread";
  const std::vector<Field> received{{"rpc_id", std::string("r1")}, {"sync", true}};
  // Each list extends the one before, in recording order: two fields, then three with "method",
  // then four with "uid".
  auto with_method = received;
  with_method.push_back({"method", std::string("vm-list")});
  auto with_uid = with_method;
  with_uid.push_back({"uid", std::int64_t{7}});
  const struct {
    const char* message;
    const std::vector<Field>& fields;
  } cases[] = {
      {"received", received},
      {"method known", with_method},
      {"child first step", with_uid},
      {"child second step", with_uid},
  };
  for (const auto& c : cases) {
    const auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    ASSERT_EQ(scope_names(events[0]), std::vector<std::string>{"request"}) << c.message;
    const auto& got = events[0].span->fields;
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.fields.size()) << c.message;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.fields[i].name) << c.message;
      EXPECT_EQ(got[i].value, c.fields[i].value) << c.message << ": " << got[i].name;
    }
  }
}

// Logs 30 ticks and changes its way of going on each round, so coroutines interleave on the shared
// threads. Each of the three branches is taken ten times.
asio::awaitable<void> busy_coroutine(std::int64_t id) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (int round = 0; round < 30; ++round) {
    NLOG_WITH(Level::Debug, kTarget, ({{"coroutine", id}}), "tick");
    switch (round % 3) {
      case 0:
        co_await asio::post(ex, asio::use_awaitable);
        break;
      case 1:
        // Waits differ to shuffle the order: rounds 1, 4, 7, 10 and 13 give 200, 800, 400, 0 and
        // 600 microseconds.
        timer.expires_after(std::chrono::microseconds(200 * (round % 5)));
        co_await timer.async_wait(asio::use_awaitable);
        break;
      default: {
        // Entered and left with no suspension between, so "db" must never show on a tick.
        SpanGuard db(Span("db", {{"round", std::int64_t{round}}}));
        NLOG_WITH(Level::Debug, kTarget, ({{"coroutine", id}}), "in db");
      }
    }
  }
}

TEST(SpanExecutor, CoroutinesSharingThreadsKeepTheirOwnSpansAndPlainOnesGetNone) {
  ScopedCapture capture(Level::Debug);  // debug: recorded here, kept off the console
  asio::io_context io(4);
  Pool pool;
  constexpr std::int64_t kSpanned = 6, kPlain = 2;
  for (std::int64_t id = 0; id < kSpanned + kPlain; ++id) {
    // The span's uid equals the coroutine's id, which lets each event be matched to the span it
    // should carry.
    const auto ex = id < kSpanned ? asio::any_io_executor(with_span(io.get_executor(), Span::root("request", {{"uid", id}})))
                                  : asio::any_io_executor(io.get_executor());
    asio::co_spawn(ex, busy_coroutine(id), pool.on_done());
  }
  pool.run(io, 4);

  std::map<std::int64_t, int> ticks;
  for (const auto& ev : capture.events()) {
    // An event without the field becomes -1 and fails the next check instead of passing for
    // coroutine 0.
    const auto id = value_as<std::int64_t>(ev.field("coroutine")).value_or(-1);
    ASSERT_GE(id, 0) << ev.message;
    const bool in_db = ev.message == "in db";
    ticks[id] += in_db ? 0 : 1;
    if (id >= kSpanned) {
      // With no span around it, "db" is the whole scope of a plain coroutine.
      EXPECT_EQ(scope_names(ev), in_db ? std::vector<std::string>{"db"} : std::vector<std::string>{})
          << "plain coroutine " << id << " took another's span";
      continue;
    }
    ASSERT_FALSE(ev.span_scope.empty()) << "coroutine " << id << " lost its span";
    EXPECT_EQ(scope_names(ev), in_db ? (std::vector<std::string>{"request", "db"}) : std::vector<std::string>{"request"});
    EXPECT_EQ(value_as<std::int64_t>(ev.span_scope[0].field("uid")), id) << "coroutine " << id << " took another's span";
  }
  // A coroutine that logged nothing reads as 0 here and fails, so lost events are noticed as well
  // as wrong spans.
  for (std::int64_t id = 0; id < kSpanned + kPlain; ++id) EXPECT_EQ(ticks[id], 30) << id;
}

}  // namespace
}  // namespace nivaro_observability
