// SqlitePool::tx against real SQLite files: what commits and what rolls back, a cancelled caller,
// and two transactions on one file that wait for each other instead of failing.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <future>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/sqlite/pool.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::sqlite::SqlitePool;
using nivaro_test::run;
using Clock = std::chrono::steady_clock;

// Suspends only the calling coroutine, so the event loop stays free to carry on with a spawned
// transaction and its completion handler. The timer lives in the coroutine frame and so outlasts
// its own wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A store function in the house style: SQLite's exception as a DbError value.
Result<void, DbError> insert_tag(SQLite::Database& db, const std::string& name) {
  try {
    SQLite::Statement insert(db, "INSERT INTO tag (name) VALUES (?)");
    insert.bind(1, name);
    insert.exec();
    return {};
  } catch (const std::exception& e) {
    // A duplicate name comes back as a DbError with SQLSTATE 23505. A transaction body that calls
    // value() on that result leaves by exception instead of returning.
    return ndd::unexpected(ndd::db::sqlite::from_sqlite(e));
  }
}

// Gives each test its own directory and database file. A real file is needed because the pool's
// connections and the separate checking connections must all see the same data.
class SqliteTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("sqlite_tx");
    fs::create_directories(dir_);
    file_ = (dir_ / "store.db").string();
    // This connection closes at the end of SetUp, before a test opens its pool. The tests rely on
    // both seeded rows: 'taken' provokes the UNIQUE failure, and the counter starts at 0.
    SQLite::Database db(file_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE tag (name TEXT NOT NULL UNIQUE);"
        "INSERT INTO tag VALUES ('taken');"
        "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
        "INSERT INTO counter VALUES (1, 0)");
  }
  // Runs after the test body's locals are destroyed, so a pool held there is gone before its file
  // is deleted.
  void TearDown() override { fs::remove_all(dir_); }

  SqlitePool open(std::uint32_t max) {
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + file_ + "?mode=rwc";
    s.max_connections = max;
    auto pool = run(ndd::db::sqlite::open_sqlite_pool(s));
    // Throws because ASSERT macros need a function that returns void; GoogleTest reports the
    // exception as a failure of the test.
    if (!pool) throw std::runtime_error("open failed: " + pool.error());
    return std::move(*pool);
  }

  // Read on a connection of its own, as another process would.
  int count_tags(const std::string& name) const {
    // A separate connection sees committed rows only, so a row still inside an open transaction
    // counts as 0 here.
    SQLite::Database db(file_, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM tag WHERE name = ?");
    q.bind(1, name);
    q.executeStep();
    return q.getColumn(0).getInt();
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(SqliteTxTest, CommitsOnlyWhenTheBodyReturnsAValue) {
  enum class Ending { Value, Error, SqliteException, ValueOfFailedResult, OtherException, CancelledBetweenStatements, CancelledInAStatement };
  struct Case {
    const char* name;
    Ending ending;
    // Only whether the pointer is null decides between commit and rollback; a non-null text is
    // also compared with the error's SQLSTATE.
    const char* sqlstate;  // nullptr: committed
    const char* message;
  };
  const Case kCases[] = {
      {"value", Ending::Value, nullptr, ""},
      {"error", Ending::Error, "", "refused"},
      {"SQLite exception", Ending::SqliteException, "", "no such table: nope"},
      {"value() of a failed result", Ending::ValueOfFailedResult, "23505", "UNIQUE constraint failed: tag.name"},
      {"other exception", Ending::OtherException, "", "boom"},
      {"caller cancelled between statements", Ending::CancelledBetweenStatements, "",
       "SQLite transaction was cancelled and rolled back"},
      {"caller cancelled in a long statement", Ending::CancelledInAStatement, "",
       "SQLite transaction was cancelled and rolled back"},
  };
  // All cases share this pool, so a connection that one case left inside a transaction would
  // disturb the cases after it.
  auto pool = open(2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // tag.name is UNIQUE and the committed case leaves its row behind, so every round needs a name
    // of its own.
    const std::string name = nivaro_test::unique_name("tag");
    std::promise<void> release;
    auto released = release.get_future();
    auto body = [&](SQLite::Database& db) -> Result<int, DbError> {
      // Every ending starts with a successful insert, so there is a row whose presence afterwards
      // shows whether the transaction committed.
      insert_tag(db, name).value();
      switch (c.ending) {
        case Ending::Value: return 1;
        case Ending::Error: return ndd::unexpected(DbError::other("refused"));
        case Ending::SqliteException: db.exec("INSERT INTO nope VALUES (1)"); return 1;
        case Ending::ValueOfFailedResult: insert_tag(db, "taken").value(); return 1;
        case Ending::OtherException: throw std::runtime_error("boom");
        // Holds the body between statements until the cancellation has been sent, then returns a
        // value all the same. The expected rollback therefore comes from the cancellation and not
        // from the body's result. The body has to run off the event loop's thread, or this wait
        // would keep the loop from reaching set_value.
        case Ending::CancelledBetweenStatements: released.wait(); return 1;
        case Ending::CancelledInAStatement:
          // Runs for hours unless interrupted.
          return db.execAndGet("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 100000000000) SELECT count(*) FROM c").getInt();
      }
      return 0;
    };
    const bool cancel = c.ending == Ending::CancelledBetweenStatements || c.ending == Ending::CancelledInAStatement;
    const auto started = Clock::now();
    std::optional<Result<int, DbError>> got;
    run([&]() -> asio::awaitable<void> {
      if (!cancel) {
        got = co_await pool.tx(body);
        co_return;
      }
      // The signal must outlive the operation bound to its slot; it stays in this frame while the
      // loop below polls for got.
      asio::cancellation_signal signal;
      asio::co_spawn(co_await asio::this_coro::executor, pool.tx(body),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<int, DbError> r) {
                       got = std::move(r);
                     }));
      // Gives the body time to do its insert and reach its wait or its long query, so that the
      // cancellation meets a transaction in progress.
      co_await sleep_for(100ms);
      signal.emit(asio::cancellation_type::terminal);
      // Comes after emit, so the waiting body cannot finish before the cancellation is sent. For
      // the long query nobody waits on it.
      release.set_value();
      while (!got && Clock::now() - started < 60s) co_await sleep_for(10ms);
    });
    // Tighter than the 60 s polling limit: a query that is not interrupted fails here, while the
    // polling limit keeps the test from hanging.
    EXPECT_LT(Clock::now() - started, 15s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(count_tags(name), c.sqlstate ? 0 : 1);
    if (c.sqlstate) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().sqlstate, c.sqlstate);
      EXPECT_EQ(got->error().message, c.message);
    } else {
      EXPECT_TRUE(got->has_value()) << got->error().display;
    }
    // The connection went back and serves the next transaction.
    auto next = run(pool.tx([](SQLite::Database& db) -> Result<int, DbError> {
      return db.execAndGet("SELECT count(*) FROM tag WHERE name = 'taken'").getInt();
    }));
    // 'taken' was seeded once, so the count is 1; value_or(0) makes a failed transaction fail this
    // check too.
    EXPECT_EQ(next.value_or(0), 1);
    EXPECT_LE(pool.open_connections(), 2u);
  }
}

TEST_F(SqliteTxTest, ConcurrentTransactionsOnOneFileWaitForEachOther) {
  auto pool = open(2);
  // Each reads the counter, holds on to it a while, then writes it back one higher: a deferred
  // transaction would fail with "database is locked" at the second writer's first write.
  auto increment = [](SQLite::Database& db) -> Result<int, DbError> {
    // If both transactions read 0 here, both would write 1 and one increment would be lost.
    // Waiting makes the second one read 1 and write 2.
    const int n = db.execAndGet("SELECT n FROM counter WHERE id = 1").getInt();
    std::this_thread::sleep_for(200ms);
    SQLite::Statement update(db, "UPDATE counter SET n = ? WHERE id = 1");
    update.bind(1, n + 1);
    update.exec();
    return n + 1;
  };
  auto [a, b] = run([&]() -> asio::awaitable<std::tuple<Result<int, DbError>, Result<int, DbError>>> {
    // The && operator runs both transactions at the same time. With two connections allowed,
    // neither has to wait for the other's connection, so they meet at the database file.
    co_return co_await (pool.tx(increment) && pool.tx(increment));
  });
  ASSERT_TRUE(a.has_value()) << a.error().display;
  ASSERT_TRUE(b.has_value()) << b.error().display;
  // Either transaction may get in first, so only the set of results is fixed.
  EXPECT_THAT((std::vector<int>{*a, *b}), ::testing::UnorderedElementsAre(1, 2));
  SQLite::Database db(file_, SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT n FROM counter WHERE id = 1").getInt(), 2);
}

}  // namespace
