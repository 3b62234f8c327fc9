// How far a PostgreSQL call may go, against a real server: time limits that stop a running
// statement on the server, a cancelled caller, the bounded wait for an advisory lock, conflicts
// run again when asked, and a body's failed statement that keeps its SQLSTATE. After each, the
// pool must still hold the same healthy connection.
#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using nivaro_test::run;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::Isolation;
using ndd::db::PgPool;
using ndd::db::PgPoolSettings;
using ndd::db::Tx;
using ndd::db::TxOptions;
using Clock = std::chrono::steady_clock;

// Far longer than any bound below: a call that ends well before it was stopped at its bound.
constexpr auto kLongStatement = 30s;
// Half of the 30s statement, so a call that sat it out cannot pass, yet far above the bounds of at
// most 2s, which leaves room for a slow machine.
constexpr auto kWellBefore = 15s;

// Suspends the coroutine instead of blocking its thread, so a transaction started on the same
// executor goes on meanwhile. The timer lives in the coroutine's frame until the wait ends.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Parties on blocking-pool threads wait here for each other, at most a few seconds.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : left_(parties) {}
  // With two parties left_ goes from 2 to 1, where the first waits, and then to 0, where the
  // second wakes it. The predicate reads left_ under the mutex, so an early notification is not
  // lost and a spurious wakeup lets nobody through. Returns false when the 10s pass first, so a
  // party that never comes cannot hold a thread for good.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_in_.notify_all();
    return all_in_.wait_for(lock, 10s, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_in_;
  int left_;
};

// The database is created once and shared by the tests of the suite, while each test opens a pool
// of its own. Rows written by one case therefore stay visible to the next, which is why the cases
// use unique names and keys.
class PgBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves db_ null, and SetUp then fails each test before its body can use the
    // pointer.
    if (!nivaro_test::PgTestDatabase::available()) return;
    db_ = new nivaro_test::PgTestDatabase("db_bounds");
    db_->exec(
        "CREATE TABLE item (id bigint PRIMARY KEY, note text);"
        "INSERT INTO item VALUES (1, 'one'), (2, 'two');"
        "CREATE TABLE tag (name text NOT NULL CONSTRAINT tag_name_key UNIQUE);"
        "INSERT INTO tag VALUES ('taken');"
        "CREATE TABLE ledger (k text NOT NULL, seen bigint NOT NULL)");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    if (!db_) GTEST_FAIL() << "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test";
  }

  // With the minimum equal to the maximum the pool has one fixed size, so the tests can compare
  // its open and idle counts with exact numbers.
  static PgPoolSettings settings(std::uint32_t max) {
    PgPoolSettings s;
    s.url = db_->url();
    s.max_connections = max;
    s.min_connections = max;
    s.connect_timeout = 2s;
    return s;
  }

  static PgPool open(PgPoolSettings s) {
    auto pool = run(ndd::db::open_pg_pool(s));
    if (!pool) throw std::runtime_error("open failed: " + pool.error());
    return std::move(*pool);
  }

  // The server's process id identifies the session: the same number before and after a case means
  // the connection was not replaced. This says something only for a pool of one connection, as a
  // larger one could answer from another session.
  static std::int64_t backend_pid(PgPool& pool) {
    auto pid = run([&]() -> asio::awaitable<Result<std::int64_t, DbError>> {
      co_return co_await pool.tx([](Tx& tx) -> Result<std::int64_t, DbError> {
        return tx.exec("SELECT pg_backend_pid() AS pid").value()[0].get<std::int64_t>("pid");
      });
    });
    if (!pid) throw std::runtime_error("pg_backend_pid failed: " + pid.error().display);
    return *pid;
  }

  // Asks over a fresh connection outside the pool, so it works while the pool's only connection is
  // busy and sees committed rows only. The transaction is never committed, so this is for reading;
  // anything but exactly one row throws.
  static std::int64_t scalar(const std::string& sql, const std::string& param) {
    pqxx::connection c(db_->url());
    pqxx::work w(c);
    return w.exec_params1(sql, param)[0].as<std::int64_t>();
  }

  // Statements the server is still running for this suite's calls (marked /*bounded*/).
  static std::int64_t still_running() {
    // This query's own text contains the marker too, so its session is left out by pid. The state
    // matters as well: an idle session still shows its last statement in pg_stat_activity and
    // would be counted as running.
    return scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
        "AND datname = $1 AND query LIKE '%/*bounded*/%'",
        db_->name());
  }

  // The pool kept its one connection, idle and the same backend: nothing leaked or replaced.
  static void expect_whole(PgPool& pool, std::int64_t pid_before) {
    // The counts are read before backend_pid, which borrows the connection itself.
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(pool.stats().waiting, 0u);
    EXPECT_EQ(backend_pid(pool), pid_before);
  }

  static inline nivaro_test::PgTestDatabase* db_ = nullptr;
};

// The cases run one after another through the same single connection, so a session left broken,
// busy or with a changed setting by one case would disturb the next.
TEST_F(PgBoundsTest, RunningStatementStopsAtItsBound) {
  enum class Stop { StatementTimeout, Deadline, CancelledCaller, TimerWins, LockTimeout };
  struct Case {
    const char* name;
    Stop stop;
    const char* sqlstate;  // nullptr: the caller sees only that its timer won
    const char* message;
    const char* display;
  };
  const Case kCases[] = {
      {"statement_timeout", Stop::StatementTimeout, "57014", "canceling statement due to statement timeout",
       "error returned from database: canceling statement due to statement timeout"},
      {"deadline", Stop::Deadline, "57014", "PostgreSQL transaction passed its deadline and was rolled back",
       "PostgreSQL transaction passed its deadline and was rolled back; its running statement was "
       "cancelled on the server"},
      {"caller cancelled", Stop::CancelledCaller, "57014", "PostgreSQL transaction was cancelled and rolled back",
       "PostgreSQL transaction was cancelled and rolled back; its running statement was cancelled on the "
       "server"},
      {"caller raced by a timer", Stop::TimerWins, nullptr, "", ""},
      {"lock_timeout on a row another transaction holds", Stop::LockTimeout, "55P03",
       "canceling statement due to lock timeout", "error returned from database: canceling statement due to lock timeout"},
  };
  auto pool = open(settings(1));
  const auto pid = backend_pid(pool);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = nivaro_test::unique_name("bounded");
    TxOptions options;
    if (c.stop == Stop::StatementTimeout) options.statement_timeout = 200ms;
    // Far enough off that even a loaded machine reaches the statement before it passes.
    if (c.stop == Stop::Deadline) options.deadline = Clock::now() + 2s;
    if (c.stop == Stop::LockTimeout) options.lock_timeout = 200ms;
    auto body = [&](Tx& tx) -> Result<int, DbError> {
      // Gives the transaction something to undo: the row must be gone once the second statement
      // has been stopped.
      tx.exec("INSERT INTO tag (name) VALUES ($1)", name).value();
      // The marker inside the SQL text is what still_running looks for. The update blocks on the
      // row held by the other session; the other cases sleep for 30 seconds on the server.
      auto r = c.stop == Stop::LockTimeout
                   ? tx.exec("UPDATE item SET note = 'changed' WHERE id = 1 /*bounded*/")
                   : tx.exec("SELECT pg_sleep($1) /*bounded*/", std::chrono::seconds(kLongStatement).count());
      if (!r) return ndd::unexpected(r.error());
      return 1;
    };

    // Another session holds the row for the lock case.
    pqxx::connection holder_conn(db_->url());
    // Opened in each case, but it locks the row only for the lock case. The lock lasts until the
    // abort below, after the call has returned, so the update cannot get through by the row coming
    // free.
    pqxx::work holder(holder_conn);
    if (c.stop == Stop::LockTimeout) holder.exec("SELECT 1 FROM item WHERE id = 1 FOR UPDATE");

    const auto started = Clock::now();
    std::optional<Result<int, DbError>> got;
    run([&]() -> asio::awaitable<void> {
      if (c.stop == Stop::TimerWins) {
        // The operator cancels the loser and waits for it to finish, so the transaction has wound
        // up before the checks below. Index 1 is the timer; got stays empty in this case.
        auto raced = co_await (pool.tx(body, options) || sleep_for(300ms));
        EXPECT_EQ(raced.index(), 1u);
      } else if (c.stop == Stop::CancelledCaller) {
        // The signal must outlive the operation bound to its slot, so the loop below keeps this
        // scope open until the handler has filled got, or for 35 seconds at most.
        asio::cancellation_signal signal;
        asio::co_spawn(co_await asio::this_coro::executor, pool.tx(body, options),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<int, DbError> r) {
                         got = std::move(r);
                       }));
        // Cancelled once the statement runs on the server, however long the way there took.
        while (still_running() == 0 && Clock::now() - started < kWellBefore) co_await sleep_for(10ms);
        // A coroutine started with co_spawn reacts to terminal cancellation by default, while the
        // weaker types would be filtered out.
        signal.emit(asio::cancellation_type::terminal);
        while (!got && Clock::now() - started < kLongStatement + 5s) co_await sleep_for(10ms);
      } else {
        got = co_await pool.tx(body, options);
      }
    });
    EXPECT_LT(Clock::now() - started, kWellBefore);
    holder.abort();

    // When the timer wins there is no result to look at, and only the checks on the server and the
    // pool below apply.
    if (c.sqlstate) {
      ASSERT_TRUE(got.has_value());
      // The optional says whether the call ended at all, the result inside it whether it
      // succeeded.
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().sqlstate, c.sqlstate);
      EXPECT_EQ(got->error().message, c.message);
      EXPECT_EQ(got->error().display, c.display);
    }
    EXPECT_EQ(still_running(), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM tag WHERE name = $1", name), 0) << "rolled back";
    expect_whole(pool, pid);
  }
}

// A deadline already behind the call is refused before the body runs. The SQLSTATE is empty
// because the error does not come from the server, and the message speaks of a call, not of a
// transaction rolled back as when the deadline passes midway.
TEST_F(PgBoundsTest, PassedDeadlineRunsNothing) {
  auto pool = open(settings(1));
  bool ran = false;
  TxOptions options;
  options.deadline = Clock::now() - 1ms;
  auto r = run([&]() -> asio::awaitable<Result<int, DbError>> {
    co_return co_await pool.tx([&](Tx&) -> Result<int, DbError> {
      ran = true;
      return 1;
    }, options);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "PostgreSQL call passed its deadline");
  EXPECT_EQ(r.error().sqlstate, "");
  EXPECT_FALSE(ran);
}

// Each case calls twice with the same options: first while another session holds the key, then
// after it let go. Only the second may run the body, so ran goes from 0 to 1.
TEST_F(PgBoundsTest, AdvisoryLockWaitIsBounded) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> lock_timeout;
    const char* message;
    const char* lock_timeout_in_body;  // what the body runs with once the lock is taken
  };
  const Case kCases[] = {
      {"the caller's bound", 200ms, "PostgreSQL advisory lock was not granted within 200ms", "200ms"},
      {"the pool's connect_timeout", std::nullopt, "PostgreSQL advisory lock was not granted within 700ms", "0"},
  };
  auto s = settings(1);
  // Different from the caller's 200ms, so the number in the message tells which of the two bounds
  // was applied.
  s.connect_timeout = 700ms;
  auto pool = open(s);
  const auto pid = backend_pid(pool);
  constexpr std::int64_t kKey = 771'001;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TxOptions options;
    options.lock_timeout = c.lock_timeout;
    int ran = 0;
    auto body = [&](Tx& tx) -> Result<std::string, DbError> {
      ++ran;
      // Reports the setting the body really runs under: the caller's 200ms still holds there,
      // while the pool's fallback bounds only the wait for the lock and leaves the body at 0,
      // which is no limit in PostgreSQL.
      return tx.exec("SELECT current_setting('lock_timeout') AS v").value()[0].get<std::string>("v");
    };

    // Another session holds the lock.
    pqxx::connection other(db_->url());
    // pg_advisory_lock belongs to the session, not to a transaction, so it stays held between
    // statements until this same session unlocks it.
    pqxx::nontransaction session(other);
    session.exec_params("SELECT pg_advisory_lock($1)", kKey);
    const auto started = Clock::now();
    auto refused = run([&]() -> asio::awaitable<Result<std::string, DbError>> {
      co_return co_await pool.tx_with_advisory_lock(kKey, body, options);
    });
    EXPECT_LT(Clock::now() - started, kWellBefore);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sqlstate, "55P03");
    EXPECT_TRUE(refused.error().is_lock_not_available());
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(ran, 0);
    expect_whole(pool, pid);

    session.exec_params("SELECT pg_advisory_unlock($1)", kKey);
    // The lock has to be released when this transaction ends: the next case takes the same key
    // from a plain session with no time limit and would otherwise hang.
    auto granted = run([&]() -> asio::awaitable<Result<std::string, DbError>> {
      co_return co_await pool.tx_with_advisory_lock(kKey, body, options);
    });
    ASSERT_TRUE(granted.has_value()) << granted.error().display;
    EXPECT_EQ(*granted, c.lock_timeout_in_body);
    EXPECT_EQ(ran, 1);
  }
}

// Two transactions are forced into a conflict in which PostgreSQL fails one of them. With retries
// both succeed after three runs, two first ones and one rerun; without, one fails after two runs.
TEST_F(PgBoundsTest, ConflictsRunAgainOnlyWhenAsked) {
  enum class Conflict { WriteSkew, Deadlock };
  struct Case {
    const char* name;
    Conflict conflict;
    std::uint32_t retries;
    const char* sqlstate;  // of the one call that fails when not retried
  };
  const Case kCases[] = {
      {"serialization failure retried", Conflict::WriteSkew, 3, nullptr},
      {"serialization failure not retried", Conflict::WriteSkew, 0, "40001"},
      {"deadlock retried", Conflict::Deadlock, 3, nullptr},
      {"deadlock not retried", Conflict::Deadlock, 0, "40P01"},
  };
  // Both transactions must be open at the same time, so each needs a connection; with only one,
  // the first would wait at the rendezvous for a partner that cannot start.
  auto pool = open(settings(2));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new key for each case keeps rows and notes left by earlier cases out of the counts below.
    const std::string key = nivaro_test::unique_name("ledger");
    Rendezvous both_started(2);
    // Atomic because the two bodies count on different threads.
    std::atomic<int> runs{0};
    // Two transactions that each read (or lock) what the other then writes; only the first run
    // of each waits for the other, so a rerun goes through once the survivor has committed. A
    // rerun of the deadlock takes the survivor's row first: taking its own first, it could win
    // that row back before the survivor (woken by the rollback) locks it, and deadlock again.
    auto make_body = [&](int side) {
      // The flag lives in the closure, not in the run, so a rerun of the same body finds it false
      // and does not wait for a partner that has already finished. Each side gets a closure of its
      // own.
      return [&, side, first = true](Tx& tx) mutable -> Result<std::int64_t, DbError> {
        ++runs;
        const bool wait = std::exchange(first, false);
        if (c.conflict == Conflict::WriteSkew) {
          // Both first runs count 0 rows before either inserts one. No serial order could give
          // that result, so Serializable lets only one of them commit.
          auto seen = tx.exec("SELECT count(*) AS n FROM ledger WHERE k = $1", key).value()[0].get<std::int64_t>("n");
          if (wait) both_started.arrive_and_wait();
          tx.exec("INSERT INTO ledger (k, seen) VALUES ($1, $2)", key, seen).value();
          return seen;
        }
        // Side 1 has rows 1 and 2 as mine and theirs, side 2 has 2 and 1. In the first runs each
        // locks its own row, meets the other, then asks for the row the other holds, which closes
        // the cycle.
        const std::int64_t mine = side, theirs = 3 - side;
        tx.exec("UPDATE item SET note = $1 WHERE id = $2", key, wait ? mine : theirs).value();
        if (wait) both_started.arrive_and_wait();
        tx.exec("UPDATE item SET note = $1 WHERE id = $2", key, wait ? theirs : mine).value();
        return 0;
      };
    };
    TxOptions options;
    options.retries = c.retries;
    // Under ReadCommitted an update that waited for a row goes on with the newly committed
    // version, so the rerun of the deadlock does not fail with a serialization error instead.
    options.isolation = c.conflict == Conflict::WriteSkew ? Isolation::Serializable : Isolation::ReadCommitted;
    nivaro_observability::testing::ScopedCapture log(nivaro_observability::Level::Info);
    // Both run concurrently and both are awaited. A failed transaction comes back as a result, not
    // as an exception, so it does not cancel the other side.
    auto [a, b] = run([&]() -> asio::awaitable<std::tuple<Result<std::int64_t, DbError>, Result<std::int64_t, DbError>>> {
      co_return co_await (pool.tx(make_body(1), options) && pool.tx(make_body(2), options));
    });
    std::size_t retry_lines = 0;
    // Adds 1 for each captured event that announces a retry. The capture starts at Info level so
    // that these lines are included.
    for (const auto& e : log.events()) retry_lines += e.message.starts_with("Retrying a PostgreSQL transaction after ");
    if (!c.sqlstate) {
      EXPECT_TRUE(a.has_value()) << a.error().display;
      EXPECT_TRUE(b.has_value()) << b.error().display;
      EXPECT_EQ(runs, 3);
      EXPECT_EQ(retry_lines, 1u);
      if (c.conflict == Conflict::WriteSkew) {
        // The rerun saw the survivor's row.
        EXPECT_EQ(scalar("SELECT count(*) FROM ledger WHERE k = $1", key), 2);
        // The survivor stored 0 and the rerun 1. A rerun still working from its first count would
        // have stored 0 again, and the maximum would be 0.
        EXPECT_EQ(scalar("SELECT max(seen) FROM ledger WHERE k = $1", key), 1);
      } else {
        // Each transaction writes both rows, so both carry the key whichever commits last.
        EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE note = $1", key), 2);
      }
    } else {
      ASSERT_NE(a.has_value(), b.has_value()) << "exactly one of the two fails";
      const auto& failed = a.has_value() ? b.error() : a.error();
      EXPECT_EQ(failed.sqlstate, c.sqlstate);
      // Holds for the deadlock's 40P01 as well as for 40001: the predicate covers both conflicts
      // that are worth running again.
      EXPECT_TRUE(failed.is_serialization_failure());
      EXPECT_EQ(runs, 2);
      EXPECT_EQ(retry_lines, 0u);
      // Only the survivor's row is there; the insert of the failed side was rolled back.
      if (c.conflict == Conflict::WriteSkew) EXPECT_EQ(scalar("SELECT count(*) FROM ledger WHERE k = $1", key), 1);
    }
    EXPECT_EQ(pool.stats().open, 2u);
    EXPECT_EQ(pool.stats().idle, 2u);
  }
}

// An area error that wraps the database's, as method code does.
struct AreaError {
  // Implicit on purpose of use: a DbError raised by the pool or by a statement can become the
  // body's own error type without a conversion at the call.
  AreaError(DbError e) : db(std::move(e)) {}
  DbError db;
};

// A unique violation inside the body is handled in three ways. Unless it is undone at a savepoint,
// the caller must get the database's error with its SQLSTATE and constraint, even when the body
// itself returns a value.
TEST_F(PgBoundsTest, FailedStatementInsideTheBodyKeepsItsDatabaseError) {
  enum class Handling { ValueOfFailure, Swallowed, RecoveredAtSavepoint };
  struct Case {
    const char* name;
    Handling handling;
    bool committed;
  };
  const Case kCases[] = {
      {"value() of the failed result", Handling::ValueOfFailure, false},
      {"failure ignored, body returns a value", Handling::Swallowed, false},
      {"failure rolled back to a savepoint", Handling::RecoveredAtSavepoint, true},
  };
  auto pool = open(settings(1));
  const auto pid = backend_pid(pool);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = nivaro_test::unique_name("tag");
    auto r = run([&]() -> asio::awaitable<Result<int, AreaError>> {
      co_return co_await pool.tx([&](Tx& tx) -> Result<int, AreaError> {
        tx.exec("INSERT INTO tag (name) VALUES ($1)", name).value();
        // Set after the first insert, so rolling back to it undoes only the duplicate and keeps
        // the row with the unique name.
        if (c.handling == Handling::RecoveredAtSavepoint) tx.exec("SAVEPOINT before_taken").value();
        // After this failure PostgreSQL refuses further statements in the transaction and turns a
        // commit into a rollback. In the swallowed case the returned 1 would therefore claim a
        // success that left no row.
        auto dup = tx.exec("INSERT INTO tag (name) VALUES ($1)", "taken");
        if (c.handling == Handling::ValueOfFailure) dup.value();
        // Makes the transaction usable again, so it can commit the first insert.
        if (c.handling == Handling::RecoveredAtSavepoint) tx.exec("ROLLBACK TO SAVEPOINT before_taken").value();
        return 1;
      });
    });
    EXPECT_EQ(scalar("SELECT count(*) FROM tag WHERE name = $1", name), c.committed ? 1 : 0);
    if (c.committed) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().db.sqlstate, "23505");
      EXPECT_EQ(r.error().db.constraint, "tag_name_key");
      EXPECT_TRUE(r.error().db.is_unique_violation());
      EXPECT_THAT(r.error().db.display, ::testing::StartsWith("error returned from database: duplicate key"));
    }
    // A failed statement is no reason to replace the connection, so the same backend must be idle
    // in the pool after each case.
    expect_whole(pool, pid);
  }
}

}  // namespace
