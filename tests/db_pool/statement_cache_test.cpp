// Prepared statements kept per pooled connection: what is prepared, that the server holds each
// once, that the least recently used make room, and that a table changed under a prepared
// statement costs one failed call at most.
#include <boost/asio/io_context.hpp>
#include <pqxx/pqxx>

#include "core/runtime/blocking_pool.hpp"
#include "db/pool.hpp"
#include "db/statement_cache.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/run.hpp"

namespace {

using nivaro_test::run;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::StatementCache;
using ndd::db::Tx;

TEST(StatementCache, PreparesQueriesAndDataChangesOnly) {
  const struct {
    std::string_view sql;
    bool cacheable;
  } kCases[] = {
      {"SELECT 1", true},
      {"  select id FROM t WHERE id = $1", true},
      {"\n-- the journal row\nINSERT INTO t VALUES ($1)", true},
      {"UPDATE t SET a = $1", true},
      {"DELETE FROM t", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"VALUES (1)", true},
      {"CREATE TABLE t (id int)", false},
      {"SET LOCAL statement_timeout = 5", false},
      {"LOCK TABLE t", false},
      {"SELECTED", false},
      {"selectx 1", false},
      {"-- only a comment", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(StatementCache::cacheable(c.sql), c.cacheable) << c.sql;
}

class StatementCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nivaro_test::PgTestDatabase::available()) return;
    db_ = new nivaro_test::PgTestDatabase("statement_cache");
    db_->exec("CREATE TABLE thing (id int PRIMARY KEY, name text NOT NULL)");
    db_->exec("INSERT INTO thing VALUES (1, 'one'), (2, 'two')");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    if (!db_) GTEST_FAIL() << "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test";
  }

  // One connection, so that every call sees the same server session.
  static ndd::db::PgPool open_single() {
    ndd::db::PgPoolSettings s;
    s.url = db_->url();
    s.max_connections = 1;
    s.min_connections = 1;
    s.connect_timeout = 5s;
    auto pool = run(ndd::db::open_pg_pool(s, ndd::core::runtime::make_blocking_pool(1)));
    if (!pool) throw std::runtime_error("open failed: " + pool.error());
    return std::move(*pool);
  }

  template <class T>
  static Result<T, DbError> call(ndd::db::PgPool& pool, std::function<Result<T, DbError>(Tx&)> body) {
    return run([&]() -> asio::awaitable<Result<T, DbError>> { co_return co_await pool.tx(body); }());
  }

  // The statements the session holds whose text contains `needle`.
  static Result<std::int64_t, DbError> prepared_like(Tx& tx, const std::string& needle) {
    auto rows = tx.exec("SELECT count(*) AS n FROM pg_prepared_statements WHERE statement LIKE '%' || $1 || '%'",
                        needle);
    if (!rows) return ndd::unexpected(rows.error());
    return (*rows)[0].get<std::int64_t>("n");
  }

  static inline nivaro_test::PgTestDatabase* db_ = nullptr;
};

TEST_F(StatementCacheTest, AStatementRunAgainIsPreparedOnceOnItsConnection) {
  auto pool = open_single();
  constexpr std::string_view kByName = "SELECT id FROM thing WHERE name = $1 /* by-name */";
  for (const char* name : {"one", "two", "one"}) {
    auto id = call<std::int32_t>(pool, [&](Tx& tx) -> Result<std::int32_t, DbError> {
      auto rows = tx.exec(kByName, std::string(name));
      if (!rows) return ndd::unexpected(rows.error());
      return (*rows)[0].get<std::int32_t>("id");
    });
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, std::string_view(name) == "one" ? 1 : 2);
  }
  auto held = call<std::int64_t>(pool, [](Tx& tx) { return prepared_like(tx, "by-name"); });
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(*held, 1);
  // Utility statements run as they are.
  auto utility = call<std::int64_t>(pool, [](Tx& tx) -> Result<std::int64_t, DbError> {
    if (auto r = tx.exec("CREATE TEMP TABLE scratch (id int) /* utility */"); !r) return ndd::unexpected(r.error());
    return prepared_like(tx, "utility");
  });
  ASSERT_TRUE(utility) << utility.error().text();
  EXPECT_EQ(*utility, 0);
}

TEST_F(StatementCacheTest, TheLeastRecentlyUsedMakeRoomAndNamesAreNotReused) {
  pqxx::connection connection(db_->url());
  StatementCache cache(2);
  const std::string a = "SELECT 1 AS v /* lru-a */", b = "SELECT 2 AS v /* lru-b */", c = "SELECT 3 AS v /* lru-c */";
  auto run_one = [&](const std::string& sql) {
    pqxx::nontransaction w(connection);
    return w.exec_prepared(cache.name_for(connection, sql))[0][0].as<int>();
  };
  EXPECT_EQ(run_one(a), 1);
  const std::string name_a = cache.name_for(connection, a);
  EXPECT_EQ(run_one(b), 2);
  EXPECT_EQ(run_one(a), 1);  // a is now the more recent one
  EXPECT_EQ(run_one(c), 3);  // b goes
  EXPECT_EQ(cache.size(), 2u);
  pqxx::nontransaction w(connection);
  const auto held = w.exec("SELECT statement FROM pg_prepared_statements WHERE statement LIKE '%lru-%' ORDER BY 1");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_NE(std::string(held[0][0].c_str()).find("lru-a"), std::string::npos);
  EXPECT_NE(std::string(held[1][0].c_str()).find("lru-c"), std::string::npos);
  EXPECT_EQ(cache.name_for(connection, a), name_a);
  cache.forget(a);
  EXPECT_NE(cache.name_for(connection, a), name_a);
}

TEST_F(StatementCacheTest, ATableChangedUnderAPreparedStatementCostsOneCallAtMost) {
  db_->exec("CREATE TABLE reshaped (id int)");
  db_->exec("INSERT INTO reshaped VALUES (7)");
  auto pool = open_single();
  constexpr std::string_view kAll = "SELECT * FROM reshaped";
  // Whether the row read through the statement carries the added column.
  auto has_note = [&] {
    return call<bool>(pool, [&](Tx& tx) -> Result<bool, DbError> {
      auto rows = tx.exec(kAll);
      if (!rows) return ndd::unexpected(rows.error());
      try {
        (void)(*rows)[0].raw("note");
        return true;
      } catch (const ndd::db::DecodeError&) {
        return false;
      }
    });
  };
  auto before = has_note();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_FALSE(*before);
  db_->exec("ALTER TABLE reshaped ADD COLUMN note text");
  auto first = has_note();  // may fail once: the server refuses the old plan's shape
  if (!first) EXPECT_EQ(first.error().sqlstate, "0A000") << first.error().text();
  auto after = has_note();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(*after);
}

}  // namespace
