// The PostgreSQL pool against a real server: transactions, parameters, decoding, waiting for a
// connection, replacing lost connections and failing to open.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/pool.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/run.hpp"

namespace {

using nivaro_test::run;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::PgPool;
using ndd::db::PgPoolSettings;
using ndd::db::Tx;
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  ndd::core::runtime::BlockingPool blocking(2);
  auto loop_thread = std::this_thread::get_id();
  auto [job_thread, resumed_thread, value] = run([&]() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id, int>> {
    std::thread::id job;
    int v = co_await ndd::core::runtime::run_blocking(blocking, [&] {
      job = std::this_thread::get_id();
      return 42;
    });
    co_return std::tuple{job, std::this_thread::get_id(), v};
  }());
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
  EXPECT_EQ(value, 42);

  // An exception from the job reaches the awaiting caller.
  EXPECT_THROW(run(ndd::core::runtime::run_blocking(blocking, []() -> int { throw std::logic_error("x"); })),
               std::logic_error);
}

class PgPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nivaro_test::PgTestDatabase::available()) return;
    db_ = new nivaro_test::PgTestDatabase("db_pool");
    db_->exec("CREATE TABLE item (id bigserial PRIMARY KEY, name text NOT NULL, note text)");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    if (!db_) GTEST_FAIL() << "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test";
  }

  static PgPoolSettings settings(std::uint32_t max, std::uint32_t min = 1) {
    PgPoolSettings s;
    s.url = db_->url();
    s.max_connections = max;
    s.min_connections = min;
    s.connect_timeout = 2s;
    return s;
  }

  static asio::awaitable<PgPool> open(PgPoolSettings s) {
    auto pool = co_await ndd::db::open_pg_pool(s, ndd::core::runtime::make_blocking_pool(s.max_connections));
    if (!pool) throw std::runtime_error("open failed: " + pool.error());
    co_return std::move(*pool);
  }

  static std::int64_t count_named(const std::string& name) {
    pqxx::connection c(db_->url());
    pqxx::work w(c);
    return w.exec_params1("SELECT count(*) FROM item WHERE name = $1", name)[0].as<std::int64_t>();
  }

  static inline nivaro_test::PgTestDatabase* db_ = nullptr;
};

constexpr std::string_view kInsertItem = "INSERT INTO item (name) VALUES ($1)";

TEST_F(PgPoolTest, CommitsOnlyWhenTheBodyReturnsAValue) {
  enum class Ending { Value, Error, Exception, DecodeFailure, FailedStatement };
  struct Case {
    const char* name;
    Ending ending;
    bool committed;
  };
  const Case kCases[] = {
      {"value", Ending::Value, true},
      {"error", Ending::Error, false},
      {"exception", Ending::Exception, false},
      {"unknown column", Ending::DecodeFailure, false},
      {"failed statement", Ending::FailedStatement, false},
  };
  auto pool = run(open(settings(2)));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name = nivaro_test::unique_name(c.name);
    auto r = run([&]() -> asio::awaitable<Result<int, DbError>> {
      co_return co_await pool.tx([&](Tx& tx) -> Result<int, DbError> {
        auto ins = tx.exec(kInsertItem, name);
        if (!ins) return ndd::unexpected(ins.error());
        switch (c.ending) {
          case Ending::Value: return 7;
          case Ending::Error: return ndd::unexpected(DbError::other("refused"));
          case Ending::Exception: throw std::runtime_error("boom");
          case Ending::DecodeFailure: {
            auto rows = tx.exec("SELECT 1 AS one");
            return rows.value()[0].get<int>("two");
          }
          case Ending::FailedStatement: {
            auto bad = tx.exec("SELECT 1 / $1::int AS x", 0);
            if (!bad) return ndd::unexpected(bad.error());
            return 1;
          }
        }
        return 0;
      });
    }());
    EXPECT_EQ(r.has_value(), c.committed);
    EXPECT_EQ(count_named(name), c.committed ? 1 : 0);
    if (c.ending == Ending::Exception) {
      EXPECT_EQ(r.error().message, "boom");
    } else if (c.ending == Ending::DecodeFailure) {
      EXPECT_THAT(r.error().message, ::testing::HasSubstr("two"));
    } else if (c.ending == Ending::FailedStatement) {
      EXPECT_EQ(r.error().sqlstate, "22012");
    }
  }
  // Every connection went back: none lost to the failures.
  EXPECT_EQ(pool.stats().idle, pool.stats().open);
}

TEST_F(PgPoolTest, ParametersAreNeverSplicedIntoTheStatement) {
  const std::string kValues[] = {
      "O'Brien", "'); DROP TABLE item; --", "back\\slash \"quoted\"", "$1", "", "NULL", "{a,b}", "žluť 🐘",
  };
  auto pool = run(open(settings(1)));
  for (const auto& v : kValues) {
    SCOPED_TRACE(v);
    auto r = run([&]() -> asio::awaitable<Result<std::string, DbError>> {
      co_return co_await pool.tx([&](Tx& tx) -> Result<std::string, DbError> {
        auto ins = tx.exec("INSERT INTO item (name, note) VALUES ($1, $2) RETURNING name", "param", v);
        if (!ins) return ndd::unexpected(ins.error());
        return (*ins)[0].get<std::string>("name") == "param" ? tx.exec("SELECT $1::text AS v", v).value()[0].get<std::string>("v")
                                                             : "";
      });
    }());
    ASSERT_TRUE(r.has_value()) << r.error().display;
    EXPECT_EQ(*r, v);
  }
  // Array parameters keep their elements whole, quotes and commas included.
  auto any = run([&]() -> asio::awaitable<Result<std::int64_t, DbError>> {
    co_return co_await pool.tx([&](Tx& tx) -> Result<std::int64_t, DbError> {
      auto rows = tx.exec("SELECT count(DISTINCT note) AS n FROM item WHERE note = ANY($1)",
                          std::vector<std::string>(std::begin(kValues), std::end(kValues)));
      if (!rows) return ndd::unexpected(rows.error());
      return (*rows)[0].get<std::int64_t>("n");
    });
  }());
  ASSERT_TRUE(any.has_value()) << any.error().display;
  EXPECT_EQ(*any, std::ssize(kValues));
  EXPECT_EQ(count_named("param"), std::ssize(kValues));
}

TEST_F(PgPoolTest, DecodesRowsByColumnNameIncludingNull) {
  struct Decoded {
    std::int64_t id;
    std::optional<std::string> note;
    std::optional<std::int32_t> missing;
    bool flag;
    double ratio;
    nlohmann::json doc;
    std::size_t rows;
  };
  auto pool = run(open(settings(1)));
  auto r = run([&]() -> asio::awaitable<Result<Decoded, DbError>> {
    co_return co_await pool.tx([&](Tx& tx) -> Result<Decoded, DbError> {
      // Columns in another order than they are read.
      auto rows = tx.exec(
          "SELECT $4::jsonb AS doc, NULL::int AS missing, $3::float8 AS ratio, true AS flag, "
          "$2::text AS note, $1::bigint AS id",
          std::int64_t{9'000'000'000}, std::optional<std::string>{}, 0.1, nlohmann::json{{"k", "v'"}});
      if (!rows) return ndd::unexpected(rows.error());
      auto row = (*rows)[0];
      return Decoded{row.get<std::int64_t>("id"), row.get<std::optional<std::string>>("note"),
                     row.get<std::optional<std::int32_t>>("missing"), row.get<bool>("flag"),
                     row.get<double>("ratio"), row.get<nlohmann::json>("doc"), rows->size()};
    });
  }());
  ASSERT_TRUE(r.has_value()) << r.error().display;
  EXPECT_EQ(r->id, 9'000'000'000);
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(r->missing, std::nullopt);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->ratio, 0.1);
  EXPECT_EQ(r->doc, (nlohmann::json{{"k", "v'"}}));
  EXPECT_EQ(r->rows, 1u);

  // A NULL read as a plain value is an error of the transaction, not a default value.
  auto null_read = run([&]() -> asio::awaitable<Result<int, DbError>> {
    co_return co_await pool.tx([&](Tx& tx) -> Result<int, DbError> {
      return tx.exec("SELECT NULL::int AS n").value()[0].get<int>("n");
    });
  }());
  ASSERT_FALSE(null_read.has_value());
  EXPECT_EQ(null_read.error().text(), "Type Error: A null value was encountered while decoding \"n\"");

  // UUIDs travel as parameters and come back as values.
  const auto id = ndd::core::Uuid::random_v4();
  auto uuid_read = run(pool.tx([&](Tx& tx) -> Result<ndd::core::Uuid, DbError> {
    return tx.query("SELECT $1::uuid AS u", id).value()[0].get<ndd::core::Uuid>("u");
  }));
  ASSERT_TRUE(uuid_read.has_value()) << uuid_read.error().text();
  EXPECT_EQ(*uuid_read, id);
}

// The store layer's failures show the texts logs and area errors carry: the driver's text inside
// the frame of the failure's kind.
TEST_F(PgPoolTest, StoreFailuresShowTheTextOfTheirKind) {
  using ndd::db::DbErrorKind;
  auto pool = run(open(settings(1)));
  struct Case {
    const char* name;
    std::function<Result<int, DbError>(Tx&)> body;
    const char* text;
  };
  const Case cases[] = {
      {"a failed read", [](Tx& tx) -> Result<int, DbError> { return ndd::unexpected(tx.query("SELECT nope").error()); },
       "Query Error: error returned from database: column \"nope\" does not exist"},
      {"a failed write",
       [](Tx& tx) -> Result<int, DbError> {
         return ndd::unexpected(tx.execute("UPDATE no_such_table SET x = 1").error());
       },
       "Execution Error: error returned from database: relation \"no_such_table\" does not exist"},
      {"a missing column", [](Tx& tx) -> Result<int, DbError> { return tx.query("SELECT 1 AS a").value()[0].get<int>("b"); },
       "Query Error: no column found for name: b"},
      {"a value of another type",
       [](Tx& tx) -> Result<int, DbError> { return tx.query("SELECT 'x' AS a").value()[0].get<int>("a"); },
       "Query Error: error occurred while decoding column \"a\": cannot read \"x\" as the field's type"},
      {"no row where one is needed", [](Tx&) -> Result<int, DbError> { return ndd::unexpected(DbError::record_not_found("vm.machine id=42")); },
       "RecordNotFound Error: vm.machine id=42"},
      {"the operation's own failure", [](Tx&) -> Result<int, DbError> { return ndd::unexpected(DbError::custom("reservation gone")); },
       "Custom Error: reservation gone"},
      {"nothing updated", [](Tx&) -> Result<int, DbError> { return ndd::unexpected(DbError::not_updated()); },
       "None of the records are updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(pool.tx([&](Tx& tx) { return c.body(tx); }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(fmt::format("{}", r.error()), c.text);
  }
  // A kind the store gave a failure stays when the failure is seen as another.
  EXPECT_EQ(DbError::custom("x").as(DbErrorKind::Query).text(), "Custom Error: x");
}

TEST_F(PgPoolTest, AffectedRowsCountsChangedRows) {
  auto pool = run(open(settings(1)));
  std::string name = nivaro_test::unique_name("affected");
  auto r = run([&]() -> asio::awaitable<Result<std::pair<std::size_t, std::size_t>, DbError>> {
    co_return co_await pool.tx([&](Tx& tx) -> Result<std::pair<std::size_t, std::size_t>, DbError> {
      for (int i = 0; i < 3; ++i) tx.exec(kInsertItem, name).value();
      auto upd = tx.exec("UPDATE item SET note = 'x' WHERE name = $1", name);
      auto none = tx.exec("DELETE FROM item WHERE name = $1", name + "-absent");
      if (!upd || !none) return ndd::unexpected(DbError::other("statement failed"));
      return std::pair{upd->affected_rows(), none->affected_rows()};
    });
  }());
  ASSERT_TRUE(r.has_value()) << r.error().display;
  EXPECT_EQ(r->first, 3u);
  EXPECT_EQ(r->second, 0u);
}

TEST_F(PgPoolTest, WithConnectionRunsOutsideATransaction) {
  auto pool = run(open(settings(1)));
  // VACUUM refuses to run inside a transaction block.
  auto vacuum = [](Tx& tx) -> Result<void, DbError> {
    auto r = tx.exec("VACUUM item");
    if (!r) return ndd::unexpected(r.error());
    return {};
  };
  auto outside = run([&]() -> asio::awaitable<Result<void, DbError>> { co_return co_await pool.with_connection(vacuum); }());
  EXPECT_TRUE(outside.has_value()) << outside.error().display;
  auto inside = run([&]() -> asio::awaitable<Result<void, DbError>> { co_return co_await pool.tx(vacuum); }());
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().sqlstate, "25001");
}

TEST_F(PgPoolTest, AdvisoryTransactionLockIsHeldUntilTheTransactionEnds) {
  constexpr std::int64_t kKey = 4242;
  auto pool = run(open(settings(2, 2)));
  auto try_lock = [](Tx& tx) { return tx.try_advisory_xact_lock(kKey); };
  std::promise<void> locked, release;
  auto r = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto [held, while_held] = co_await (
        pool.tx_with_advisory_lock(kKey, [&](Tx&) -> Result<int, DbError> {
          locked.set_value();
          release.get_future().wait();
          return 1;
        }) &&
        [&]() -> asio::awaitable<Result<bool, DbError>> {
          co_await ndd::core::runtime::run_blocking(*ndd::core::runtime::make_blocking_pool(1),
                                                    [&] { locked.get_future().wait(); });
          auto r = co_await pool.tx(try_lock);
          release.set_value();
          co_return r;
        }());
    EXPECT_TRUE(held.has_value());
    auto after = co_await pool.tx(try_lock);
    co_return std::pair{while_held.value(), after.value()};
  }());
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second);
}

TEST_F(PgPoolTest, WaitingForABusyPoolEndsAtTheConnectTimeout) {
  auto s = settings(1);
  s.connect_timeout = 500ms;
  auto pool = run(open(s));
  std::promise<void> release;
  auto [held, waited] = run([&]() -> asio::awaitable<std::tuple<Result<int, DbError>, Result<int, DbError>>> {
    // The holder takes the only connection before the second caller starts waiting.
    co_return co_await (pool.tx([&](Tx&) -> Result<int, DbError> {
                          release.get_future().wait();
                          return 1;
                        }) &&
                        [&]() -> asio::awaitable<Result<int, DbError>> {
                          auto r = co_await pool.tx([](Tx&) -> Result<int, DbError> { return 2; });
                          release.set_value();
                          co_return r;
                        }());
  }());
  ASSERT_FALSE(waited.has_value());
  EXPECT_THAT(waited.error().display, ::testing::HasSubstr("timed out"));
  EXPECT_TRUE(held.has_value());
  EXPECT_EQ(pool.stats().waiting, 0u);
  // The pool serves again once the holder is done.
  auto again = run([&]() -> asio::awaitable<Result<int, DbError>> {
    co_return co_await pool.tx([](Tx&) -> Result<int, DbError> { return 3; });
  }());
  EXPECT_EQ(again.value_or(0), 3);
}

TEST_F(PgPoolTest, CancelledCallerRollsBackAndLeavesThePoolWhole) {
  auto pool = run(open(settings(1)));
  std::string name = nivaro_test::unique_name("cancelled");
  std::promise<void> release;
  run([&]() -> asio::awaitable<void> {
    // The timer wins while the body runs: the body finishes, but its work is rolled back.
    auto raced = co_await (
        (pool.tx([&](Tx& tx) -> Result<int, DbError> {
           tx.exec(kInsertItem, name).value();
           release.get_future().wait();
           return 1;
         }) ||
         sleep_for(20ms)) &&
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(300ms);
          release.set_value();
        }());
    EXPECT_EQ(raced.index(), 1u);
  }());
  EXPECT_EQ(count_named(name), 0);
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);

  // A caller cancelled while it waits for a connection leaves the queue.
  std::promise<void> release_holder;
  run([&]() -> asio::awaitable<void> {
    auto held = co_await (
        pool.tx([&](Tx&) -> Result<int, DbError> {
          release_holder.get_future().wait();
          return 1;
        }) &&
        [&]() -> asio::awaitable<void> {
          auto raced = co_await (pool.tx([](Tx&) -> Result<int, DbError> { return 2; }) || sleep_for(20ms));
          EXPECT_EQ(raced.index(), 1u);
          EXPECT_EQ(pool.stats().waiting, 0u);
          release_holder.set_value();
        }());
    EXPECT_TRUE(held.has_value());
  }());
  EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(PgPoolTest, LostConnectionIsReplaced) {
  enum class Where { WhileIdle, InsideTransaction };
  const std::pair<const char*, Where> kCases[] = {{"terminated while idle", Where::WhileIdle},
                                                  {"terminated inside a transaction", Where::InsideTransaction}};
  for (auto [label, where] : kCases) {
    SCOPED_TRACE(label);
    auto pool = run(open(settings(1)));
    auto backend_pid = [](Tx& tx) -> Result<std::int64_t, DbError> {
      auto r = tx.exec("SELECT pg_backend_pid() AS pid");
      if (!r) return ndd::unexpected(r.error());
      return (*r)[0].get<std::int64_t>("pid");
    };
    auto first = run([&]() -> asio::awaitable<Result<std::int64_t, DbError>> { co_return co_await pool.tx(backend_pid); }());
    ASSERT_TRUE(first.has_value()) << first.error().display;

    if (where == Where::WhileIdle) {
      pqxx::connection admin(db_->url());
      pqxx::nontransaction w(admin);
      // Waits until the backend has gone.
      w.exec_params("SELECT pg_terminate_backend($1, 10000)", *first);
    } else {
      auto killed = run([&]() -> asio::awaitable<Result<int, DbError>> {
        co_return co_await pool.tx([](Tx& tx) -> Result<int, DbError> {
          auto r = tx.exec("SELECT pg_terminate_backend(pg_backend_pid())");
          if (!r) return ndd::unexpected(r.error());
          return 1;
        });
      }());
      EXPECT_FALSE(killed.has_value());
    }

    auto next = run([&]() -> asio::awaitable<Result<std::int64_t, DbError>> { co_return co_await pool.tx(backend_pid); }());
    ASSERT_TRUE(next.has_value()) << next.error().display;
    EXPECT_NE(*next, *first);
    EXPECT_EQ(pool.stats().open, 1u);
  }
}

// libpq never shrinks a connection's buffers: one that carried a large statement or row (failed
// or not) is closed when it comes back, any other kept.
TEST_F(PgPoolTest, AConnectionThatCarriedALargeMessageIsClosedOnItsReturn) {
  const std::string large(300 * 1024, 'x');
  struct Case {
    const char* label;
    std::string_view sql;
    std::string param;
    bool kept;
  };
  const Case kCases[] = {
      {"small statement and row", "SELECT $1::text AS v", "small", true},
      {"large parameter, small row", "SELECT length($1::text) AS v", large, false},
      {"small statement, large row", "SELECT repeat('x', $1::int) AS v", std::to_string(large.size()), false},
      {"large parameter of a failed statement", "SELECT $1::int AS v", large, false},
  };
  auto backend_pid = [](Tx& tx) -> Result<std::int64_t, DbError> {
    auto r = tx.exec("SELECT pg_backend_pid() AS pid");
    if (!r) return ndd::unexpected(r.error());
    return (*r)[0].get<std::int64_t>("pid");
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto pool = run(open(settings(1)));
    auto first = run([&]() -> asio::awaitable<Result<std::int64_t, DbError>> { co_return co_await pool.tx(backend_pid); }());
    ASSERT_TRUE(first.has_value()) << first.error().display;
    run([&]() -> asio::awaitable<void> {
      co_await pool.tx([&](Tx& tx) -> Result<int, DbError> {
        auto r = tx.exec(c.sql, c.param);
        if (!r) return ndd::unexpected(r.error());
        return 1;
      });
    }());
    EXPECT_EQ(pool.stats().open, c.kept ? 1u : 0u);
    auto next = run([&]() -> asio::awaitable<Result<std::int64_t, DbError>> { co_return co_await pool.tx(backend_pid); }());
    ASSERT_TRUE(next.has_value()) << next.error().display;
    EXPECT_EQ(*next == *first, c.kept);
  }
}

TEST_F(PgPoolTest, IdleConnectionsAboveTheMinimumAreClosed) {
  auto s = settings(3, 1);
  s.idle_timeout = 100ms;
  auto pool = run(open(s));
  std::promise<void> all_in, release;
  std::atomic<int> inside{0};
  std::shared_future<void> go = release.get_future().share();
  auto hold_all = [&](Tx&) -> Result<int, DbError> {
    if (++inside == 3) all_in.set_value();
    go.wait();
    return 1;
  };
  std::thread releaser([&] {
    all_in.get_future().wait();
    release.set_value();
  });
  auto [a, b, c] = run([&]() -> asio::awaitable<std::tuple<Result<int, DbError>, Result<int, DbError>, Result<int, DbError>>> {
    co_return co_await (pool.tx(hold_all) && pool.tx(hold_all) && pool.tx(hold_all));
  }());
  releaser.join();
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(pool.stats().open, 3u);
  // The reaper runs on its own; wait (boundedly) for it to close the two extra connections.
  for (int i = 0; i < 200 && pool.stats().open > 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);
}

// A local port that accepts TCP connections and never answers, or one nobody listens on.
class DeadServer {
 public:
  explicit DeadServer(bool listen_silently) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen_silently) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DeadServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PgPoolOpen, UnreachableServerFailsTheOpenWithinTheConnectTimeout) {
  const std::pair<const char*, bool> kCases[] = {{"nobody listening", false}, {"server never answers", true}};
  for (auto [label, silent] : kCases) {
    SCOPED_TRACE(label);
    DeadServer server(silent);
    PgPoolSettings s;
    s.url = fmt::format("postgres://nobody:secret@127.0.0.1:{}/nothing", server.port());
    s.max_connections = 2;
    s.min_connections = 1;
    s.connect_timeout = 2s;
    auto started = std::chrono::steady_clock::now();
    auto r = run(ndd::db::open_pg_pool(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    // A guard against an unbounded wait, far above the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

}  // namespace
