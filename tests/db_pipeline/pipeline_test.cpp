// The pipelined connections against the real server, on an event loop of four threads as the
// service runs it: statements sent together and answered in order, a failure inside a pipeline,
// a connection lost or cut under calls in flight, a deadline that cancels on the server, and
// calls far beyond the number of connections; and the connections' reading tasks, owned by a task
// group whose stop drains them.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <pqxx/pqxx>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "db/pipeline.hpp"
#include "support/pg_test_db.hpp"
#include "support/tcp_proxy.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::PgPipeline;
using ndd::db::PipeStatement;
using ndd::db::Rows;
using Answers = std::vector<Result<Rows, DbError>>;

class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    threads_.clear();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // The call's answers, once they came (started on the loop).
  std::future<Answers> start(const PgPipeline& pipe, std::vector<PipeStatement> statements,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    return asio::co_spawn(io_, pipe.run(std::move(statements), deadline), asio::use_future);
  }
  Answers call(const PgPipeline& pipe, std::vector<PipeStatement> statements) {
    return start(pipe, std::move(statements)).get();
  }
  // The group's stop: cancelled, and true once every task of it ended.
  bool stop(ndd::core::runtime::TaskGroup& tasks) {
    return asio::co_spawn(io_, tasks.shutdown(std::chrono::seconds(10)), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

// Waits until `query` (on the suite's own connection) answers true; false after a minute.
bool eventually(const std::string& url, const std::string& query) {
  pqxx::connection c(url);
  for (int i = 0; i < 600; ++i) {
    pqxx::nontransaction tx(c);
    if (tx.exec1(query)[0].as<bool>()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string waiting_for(int key) {
  return "SELECT count(*) > 0 FROM pg_locks WHERE locktype = 'advisory' AND objid = " + std::to_string(key) +
         " AND NOT granted";
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nivaro_test::PgTestDatabase::available()) return;
    db_ = std::make_unique<nivaro_test::PgTestDatabase>("pipe");
    db_->exec("CREATE TABLE item (id int PRIMARY KEY, label text)");
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(db_) << "PostgreSQL is not reachable (NIVARO_TEST_PG_ADMIN_URL)"; }
  // Every suite's reading tasks end with their group's stop.
  void TearDown() override {
    EXPECT_TRUE(loop_.stop(*tasks_));
    EXPECT_EQ(tasks_->running(), 0u);
  }

  PgPipeline pipeline(std::size_t connections, std::string url = {}) {
    return PgPipeline(tasks_, {.url = url.empty() ? db_->url() : url, .connections = connections}, cancels_);
  }
  // A session of the suite's own holding advisory lock `key` until it is released.
  struct Held {
    explicit Held(const std::string& url, int key) : c(url), key(key) {
      pqxx::nontransaction(c).exec("SELECT pg_advisory_lock(" + std::to_string(key) + ")");
    }
    void release() { pqxx::nontransaction(c).exec("SELECT pg_advisory_unlock(" + std::to_string(key) + ")"); }
    pqxx::connection c;
    int key;
  };

  static inline std::unique_ptr<nivaro_test::PgTestDatabase> db_;
  std::shared_ptr<ndd::core::runtime::BlockingPool> cancels_ = std::make_shared<ndd::core::runtime::BlockingPool>(1);
  Loop loop_;
  std::shared_ptr<ndd::core::runtime::TaskGroup> tasks_ =
      std::make_shared<ndd::core::runtime::TaskGroup>(loop_.executor(), "pipeline");
};

std::string text_of(const Result<Rows, DbError>& r, const char* column) {
  if (!r) return "error: " + r.error().text();
  if (r->empty()) return "no row";
  auto v = (*r)[0].get<std::optional<std::string>>(column);
  return v ? *v : "NULL";
}

TEST_F(Pipeline, StatementsSentTogetherAreAnsweredInOrder) {
  auto pipe = pipeline(1);
  for (int round = 0; round < 2; ++round) {  // the second round runs the statements prepared
    SCOPED_TRACE(round);
    const auto id = std::to_string(round + 1);
    auto got = loop_.call(pipe, {{"INSERT INTO item (id, label) VALUES ($1, $2) RETURNING label", {id, "L" + id}},
                                 {"SELECT count(*)::text AS n FROM item WHERE id <= $1", {id}},
                                 {"SELECT $1::text IS NULL AS is_null, 'x' AS x", {std::nullopt}},
                                 {"UPDATE item SET label = label WHERE id = $1", {id}}});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(text_of(got[0], "label"), "L" + id);
    EXPECT_EQ(text_of(got[1], "n"), id);
    ASSERT_TRUE(got[2]) << got[2].error().text();
    EXPECT_TRUE((*got[2])[0].get<bool>("is_null"));
    ASSERT_TRUE(got[3]);
    EXPECT_EQ(got[3]->affected_rows(), 1u);
  }
  EXPECT_EQ(pipe.stats().open, 1u);
  EXPECT_EQ(pipe.stats().in_flight, 0u);
}

TEST_F(Pipeline, AFailedStatementFailsAloneAndTheRestOfItsPipelineIsNotRun) {
  auto pipe = pipeline(1);
  db_->exec("INSERT INTO item (id, label) VALUES (100, 'taken')");
  auto got = loop_.call(pipe, {{"SELECT 1::text AS one"},
                               {"INSERT INTO item (id, label) VALUES ($1, 'again')", {"100"}},
                               {"INSERT INTO item (id, label) VALUES ($1, 'never')", {"101"}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text_of(got[0], "one"), "1");
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().is_unique_violation());
  EXPECT_EQ(got[1].error().constraint, "item_pkey");
  EXPECT_FALSE(got[1].error().is_unavailable());
  ASSERT_FALSE(got[2]);
  EXPECT_FALSE(got[2].error().is_unavailable());
  // The statement after the failure never ran, and the connection goes on.
  auto after = loop_.call(pipe, {{"SELECT count(*)::text AS n FROM item WHERE id = 101"},
                                 {"SELECT 1 / $1::int AS q", {"0"}}});
  EXPECT_EQ(text_of(after[0], "n"), "0");
  ASSERT_FALSE(after[1]);
  EXPECT_EQ(after[1].error().sqlstate, "22012");
  EXPECT_EQ(text_of(loop_.call(pipe, {{"SELECT 'on'::text AS s"}})[0], "s"), "on");
}

// A statement standing alone is committed before the rest of its call runs: what fails after it
// leaves it in place, and its own failure holds nothing after it back.
TEST_F(Pipeline, AStatementStandingAloneIsCommittedWhateverFollowsIt) {
  auto pipe = pipeline(1);
  auto got = loop_.call(pipe, {{"INSERT INTO item (id, label) VALUES ($1, 'alone') RETURNING label", {"200"}, true},
                               {"INSERT INTO item (id, label) VALUES ($1, 'undone')", {"201"}},
                               {"SELECT 1 / $1::int AS q", {"0"}},
                               {"SELECT 'never'::text AS s"}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(text_of(got[0], "label"), "alone");
  EXPECT_TRUE(got[1]);
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().sqlstate, "22012");
  EXPECT_FALSE(got[3]);
  auto next = loop_.call(pipe, {{"INSERT INTO item (id, label) VALUES ($1, 'again')", {"200"}, true},
                                {"SELECT string_agg(label, ',' ORDER BY id) AS labels FROM item WHERE id IN (200, 201)"}});
  ASSERT_FALSE(next[0]);
  EXPECT_TRUE(next[0].error().is_unique_violation());
  EXPECT_EQ(text_of(next[1], "labels"), "alone");
}

// A backend ended under a call (the server's side of a lost connection) fails the calls on that
// connection, and only those; the next call opens it again.
TEST_F(Pipeline, ALostConnectionFailsOnlyTheCallsOnIt) {
  auto pipe = pipeline(2);
  Held first(db_->url(), 701), second(db_->url(), 702);
  auto lost = loop_.start(pipe, {{"SELECT pg_advisory_lock(701)::text AS l"}});
  ASSERT_TRUE(eventually(db_->url(), waiting_for(701)));
  auto kept = loop_.start(pipe, {{"SELECT pg_advisory_lock(702)::text AS l"}});
  ASSERT_TRUE(eventually(db_->url(), waiting_for(702)));
  ASSERT_TRUE(eventually(db_->url(), "SELECT bool_and(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = "
                                     "'advisory' AND objid = 701 AND NOT granted"));
  auto failed = lost.get();
  ASSERT_FALSE(failed[0]);
  EXPECT_TRUE(failed[0].error().is_unavailable()) << failed[0].error().text();
  second.release();
  auto answered = kept.get();
  EXPECT_TRUE(answered[0]) << answered[0].error().text();
  EXPECT_EQ(text_of(loop_.call(pipe, {{"SELECT 'again'::text AS s"}})[0], "s"), "again");
  EXPECT_EQ(text_of(loop_.call(pipe, {{"SELECT 'and again'::text AS s"}})[0], "s"), "and again");
}

// The server going away (a relay cut, as a restart looks to the client) under two pipelined calls:
// both fail as unavailable, and once it is back the next call is answered.
TEST_F(Pipeline, AServerGoneMidPipelineFailsItsCallsAndIsReachedAgain) {
  auto proxy = nivaro_test::TcpProxy::in_front_of(db_->url(), 5432);
  auto pipe = pipeline(1, proxy->relayed(db_->url()));
  Held held(db_->url(), 703);
  auto blocked = loop_.start(pipe, {{"SELECT pg_advisory_lock(703)::text AS l"}});
  ASSERT_TRUE(eventually(db_->url(), waiting_for(703)));
  auto behind = loop_.start(pipe, {{"SELECT 'behind'::text AS s"}, {"SELECT 'too'::text AS s"}});
  proxy->stop();
  for (auto* call : {&blocked, &behind}) {
    auto got = call->get();
    for (const auto& r : got) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_unavailable()) << r.error().text();
    }
  }
  EXPECT_EQ(pipe.stats().in_flight, 0u);
  auto while_away = loop_.call(pipe, {{"SELECT 1"}});
  ASSERT_FALSE(while_away[0]);
  EXPECT_TRUE(while_away[0].error().is_unavailable());
  proxy->start();
  EXPECT_EQ(text_of(loop_.call(pipe, {{"SELECT 'back'::text AS s"}})[0], "s"), "back");
  held.release();
}

TEST_F(Pipeline, ADeadlineCancelsTheStatementOnTheServer) {
  auto pipe = pipeline(1);
  Held held(db_->url(), 704);
  auto got = loop_.start(pipe, {{"SELECT pg_advisory_lock(704)::text AS l"}, {"SELECT 'after'::text AS s"}},
                         std::chrono::steady_clock::now() + 200ms)
                 .get();
  ASSERT_FALSE(got[0]);
  EXPECT_TRUE(got[0].error().is_query_canceled()) << got[0].error().text();
  EXPECT_FALSE(got[1]);
  // Nothing waits on the server any more, and the connection answers the next call.
  pqxx::connection c(db_->url());
  EXPECT_FALSE(pqxx::nontransaction(c).exec1(waiting_for(704))[0].as<bool>());
  EXPECT_EQ(text_of(loop_.call(pipe, {{"SELECT 'next'::text AS s"}})[0], "s"), "next");
  held.release();
}

// A connection busy with a blocked statement holds no call back: the calls behind it are all sent
// down its pipeline at once, and answered in order once it is free.
TEST_F(Pipeline, AConnectionInUseTakesEveryCallAtOnce) {
  auto pipe = pipeline(1);
  Held held(db_->url(), 705);
  auto blocked = loop_.start(pipe, {{"SELECT pg_advisory_lock(705)::text AS l"}});
  ASSERT_TRUE(eventually(db_->url(), waiting_for(705)));
  constexpr int kBehind = 50;
  std::vector<std::future<Answers>> behind;
  for (int i = 0; i < kBehind; ++i) behind.push_back(loop_.start(pipe, {{"SELECT $1::text AS v", {std::to_string(i)}}}));
  bool all_sent = false;
  for (int i = 0; i < 600 && !all_sent; ++i) {
    all_sent = pipe.stats().in_flight == kBehind + 1;
    if (!all_sent) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(all_sent) << pipe.stats().in_flight;
  for (auto& call : behind) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  held.release();
  EXPECT_TRUE(blocked.get()[0]);
  for (int i = 0; i < kBehind; ++i) EXPECT_EQ(text_of(behind[i].get()[0], "v"), std::to_string(i));
}

TEST_F(Pipeline, ManyConcurrentCallsEachGetTheirOwnAnswers) {
  auto pipe = pipeline(3);
  constexpr int kCalls = 600;
  std::vector<std::future<Answers>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(loop_.start(pipe, {{"SELECT $1::text AS v", {std::to_string(i)}},
                                       {"SELECT ($1::int * 2)::text AS v", {std::to_string(i)}}}));
  for (int i = 0; i < kCalls; ++i) {
    auto got = calls[i].get();
    EXPECT_EQ(text_of(got[0], "v"), std::to_string(i));
    EXPECT_EQ(text_of(got[1], "v"), std::to_string(2 * i));
  }
  EXPECT_EQ(pipe.stats().in_flight, 0u);
}

// A stop of the reading tasks' group under a call in flight: the call fails as unavailable, the
// group drains, and no connection is opened after it.
TEST_F(Pipeline, AStopOfTheReadersFailsTheirCallsAndOpensNoMore) {
  auto pipe = pipeline(2);
  Held held(db_->url(), 706);
  auto blocked = loop_.start(pipe, {{"SELECT pg_advisory_lock(706)::text AS l"}});
  ASSERT_TRUE(eventually(db_->url(), waiting_for(706)));
  EXPECT_TRUE(loop_.stop(*tasks_));
  auto failed = blocked.get();
  ASSERT_FALSE(failed[0]);
  EXPECT_TRUE(failed[0].error().is_unavailable()) << failed[0].error().text();
  for (int i = 0; i < 3; ++i) {
    auto after = loop_.call(pipe, {{"SELECT 1"}});
    ASSERT_FALSE(after[0]);
    EXPECT_TRUE(after[0].error().is_unavailable());
  }
  EXPECT_EQ(pipe.stats().open, 0u);
  held.release();
}

// A pipeline dropped under a call in flight fails that call and ends its reading task.
TEST_F(Pipeline, ADroppedPipelineEndsItsReaders) {
  auto pipe = std::make_unique<PgPipeline>(pipeline(1));
  Held held(db_->url(), 707);
  auto blocked = loop_.start(*pipe, {{"SELECT pg_advisory_lock(707)::text AS l"}});
  ASSERT_TRUE(eventually(db_->url(), waiting_for(707)));
  pipe.reset();
  auto failed = blocked.get();
  ASSERT_FALSE(failed[0]);
  EXPECT_TRUE(failed[0].error().is_unavailable());
  for (int i = 0; i < 600 && tasks_->running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks_->running(), 0u);
  held.release();
}

}  // namespace
