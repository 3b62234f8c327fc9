// The replied marks while PostgreSQL is away: the database is reached through a relay the test
// cuts and restores, and the pauses between tries are the test's, so every retry happens when
// the test says. A mark whose statement failed is written once the database is back, by a retry
// in the task group, with the next batch or at the stop; what is given up or left at the stop is
// logged by its id.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "completion/reply_marks.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"
#include "support/tcp_proxy.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::completion::ReplyMarks;
using ndd::completion::ReplyMarksSettings;
using ndd::core::Uuid;
using ndd::core::runtime::TaskGroup;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

class ReplyMarksWhileTheDatabaseIsAway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = nivaro_test::MigratedDatabase::open("reply_marks"); }
  static void TearDownTestSuite() { db_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(*db_) << db_->error();
    relay_ = nivaro_test::TcpProxy::in_front_of((**db_)->url(), 5432);
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = relay_->relayed((**db_)->url()),
                                                        .max_connections = 2,
                                                        .connect_timeout = 5s}));
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
  }
  void TearDown() override {
    pool_.reset();
    relay_.reset();
  }

  static std::string scalar(const std::string& sql) { return (**db_)->scalar(sql); }

  static Uuid open_row() {
    const Uuid id = Uuid::random_v4();
    (**db_)->exec("INSERT INTO management.api_request (id, ts, method, replied, process_result, an_user) VALUES ('" +
                  id.to_string() + "', now(), 'vm-get', false, 200, 1)");
    return id;
  }
  static std::string replied(const Uuid& id) {
    return scalar("SELECT replied FROM management.api_request WHERE id = '" + id.to_string() + "'");
  }

  // Pauses that take no time; each is noted, and `at_pause` runs on the one of that number.
  struct Pauses {
    std::vector<std::chrono::milliseconds> taken;
    std::size_t at = 0;
    std::function<void()> at_pause;
  };
  static ReplyMarksSettings settings(Pauses& pauses, std::chrono::milliseconds retry_bound = 30s) {
    return ReplyMarksSettings{
        .retry_bound = retry_bound,
        .pause = [&pauses](std::chrono::milliseconds pause) -> asio::awaitable<void> {
          pauses.taken.push_back(pause);
          if (pauses.taken.size() == pauses.at && pauses.at_pause) pauses.at_pause();
          co_return;
        },
    };
  }

  static std::vector<std::string> messages(const ScopedCapture& capture, std::string_view containing) {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
      if (e.message.find(containing) != std::string::npos) out.push_back(e.message);
    return out;
  }

  static inline std::optional<nivaro_test::MigratedDatabase::Opened> db_;
  std::unique_ptr<nivaro_test::TcpProxy> relay_;
  std::optional<ndd::db::PgPool> pool_;
};

TEST_F(ReplyMarksWhileTheDatabaseIsAway, AFailedBatchIsWrittenByItsRetryOnceTheDatabaseIsBack) {
  ScopedCapture capture(Level::Info);
  const Uuid id = open_row();
  Pauses pauses{.at = 3, .at_pause = [this] { relay_->start(); }};
  relay_->stop();
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto tasks = std::make_shared<TaskGroup>(co_await asio::this_coro::executor, "background");
    auto marks = std::make_shared<ReplyMarks>(*pool_, tasks, settings(pauses));
    co_await marks->mark(id);
    EXPECT_EQ(replied(id), "f") << "the request that wrote does not wait for the retry";
    EXPECT_TRUE(co_await tasks->join(30s));
    EXPECT_EQ(marks->pending(), 0u);
    co_await tasks->shutdown(1s);
  });
  EXPECT_EQ(replied(id), "t");
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms})) << "the pauses grow";
  EXPECT_EQ(messages(capture, "Failed to update api_request: ").size(), 1u) << "the failure is logged once";
  EXPECT_EQ(messages(capture, "replied marks: 1 mark(s) written after 4 tries").size(), 1u);
}

TEST_F(ReplyMarksWhileTheDatabaseIsAway, MarksARetryCouldNotWriteGoWithTheNextBatch) {
  ScopedCapture capture(Level::Warn);
  const Uuid first = open_row(), next = open_row();
  Pauses pauses;
  relay_->stop();
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto tasks = std::make_shared<TaskGroup>(co_await asio::this_coro::executor, "background");
    auto marks = std::make_shared<ReplyMarks>(*pool_, tasks, settings(pauses, 400ms));
    co_await marks->mark(first);
    EXPECT_TRUE(co_await tasks->join(30s));
    EXPECT_EQ(marks->pending(), 1u) << "kept once the retry's bound is spent";
    relay_->start();
    co_await marks->mark(next);
    EXPECT_EQ(marks->pending(), 0u);
    co_await tasks->shutdown(1s);
  });
  EXPECT_EQ(replied(first), "t");
  EXPECT_EQ(replied(next), "t");
  EXPECT_EQ(messages(capture, "kept for the next batch").size(), 1u);
}

TEST_F(ReplyMarksWhileTheDatabaseIsAway, TheStopWritesWhatIsLeftAndNamesWhatItCannot) {
  const struct {
    const char* name;
    bool back_at_stop;
  } kCases[] = {{"the database is back", true}, {"the database is still away", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(Level::Error);
    const Uuid a = open_row(), b = open_row();
    Pauses pauses;
    relay_->stop();
    nivaro_test::run([&]() -> asio::awaitable<void> {
      // No task group: a failed batch stays queued for the stop.
      auto marks = std::make_shared<ReplyMarks>(*pool_, nullptr, settings(pauses));
      co_await marks->mark(a);
      co_await marks->mark(b);
      EXPECT_EQ(marks->pending(), 2u);
      if (c.back_at_stop) relay_->start();
      const auto left = co_await marks->finish(5s);
      EXPECT_EQ(left, (c.back_at_stop ? std::vector<Uuid>{} : std::vector<Uuid>{a, b}));
    });
    EXPECT_EQ(replied(a), c.back_at_stop ? "t" : "f");
    EXPECT_EQ(replied(b), c.back_at_stop ? "t" : "f");
    const auto named = messages(capture, "unwritten at stop");
    if (c.back_at_stop) {
      EXPECT_TRUE(named.empty());
    } else {
      ASSERT_EQ(named.size(), 1u);
      EXPECT_EQ(named[0], "replied marks: 2 mark(s) unwritten at stop, rows left unreplied: " + a.to_string() + ", " +
                              b.to_string());
      EXPECT_EQ(pauses.taken,
                (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s, 1s}))
          << "the stop's pauses grow and keep within its bound";
      relay_->start();
    }
  }
}

TEST_F(ReplyMarksWhileTheDatabaseIsAway, ARetryCancelledByTheStopLeavesItsBatchToTheStop) {
  const Uuid id = open_row();
  relay_->stop();
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto tasks = std::make_shared<TaskGroup>(co_await asio::this_coro::executor, "background");
    // Pauses that end only by cancellation: the retry is still waiting when the stop comes.
    ReplyMarksSettings waiting{.pause = [](std::chrono::milliseconds) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);
    }};
    auto marks = std::make_shared<ReplyMarks>(*pool_, tasks, std::move(waiting));
    co_await marks->mark(id);
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_TRUE(co_await tasks->shutdown(5s));
    EXPECT_EQ(marks->pending(), 1u) << "the cancelled retry gave its batch back";
    relay_->start();
    co_await marks->finish(1s);
  });
  EXPECT_EQ(replied(id), "t");
}

TEST_F(ReplyMarksWhileTheDatabaseIsAway, MarksBeyondTheLimitAreGivenUpOldestFirstAndNamed) {
  ScopedCapture capture(Level::Error);
  const Uuid oldest = open_row(), b = open_row(), c = open_row();
  Pauses pauses;
  relay_->stop();
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto s = settings(pauses);
    s.kept_limit = 2;
    auto marks = std::make_shared<ReplyMarks>(*pool_, nullptr, std::move(s));
    for (const auto& id : {oldest, b, c}) co_await marks->mark(id);
    EXPECT_EQ(marks->pending(), 2u);
    relay_->start();
    EXPECT_TRUE(co_await marks->flush(1s));
  });
  EXPECT_EQ(replied(oldest), "f");
  EXPECT_EQ(replied(b), "t");
  EXPECT_EQ(replied(c), "t");
  EXPECT_EQ(messages(capture, "given up"),
            (std::vector<std::string>{"replied marks: 1 mark(s) over the limit of 2 given up, rows left unreplied: " +
                                      oldest.to_string()}));
}

}  // namespace
