// The SQLite store database: URL and path helpers, its directory, the pool's busy time-out on
// every connection, init_sqlite end to end, and the SQLite set's steps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/sqlite/pool.hpp"
#include "init/migrate/sets.hpp"
#include "init/migrate/sqlite_connection.hpp"
#include "init/sqlite.hpp"
#include "support/run.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;
using ndd::init::ensure_sqlite_parent_dir;
using ndd::init::normalize_sqlite_url;
using ndd::init::sqlite_path_from_url;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;

TEST(SqliteUrl, PathAndUrlOfEveryForm) {
  struct Case {
    const char* value;
    std::optional<std::string> path;
    std::string url;
  };
  const Case cases[] = {
      {"/var/db/sqlite/nivaro_dispatcher.db", "/var/db/sqlite/nivaro_dispatcher.db",
       "sqlite:///var/db/sqlite/nivaro_dispatcher.db?mode=rwc"},
      {"sqlite:///data/store.db", "/data/store.db", "sqlite:///data/store.db"},
      {"sqlite:///data/store.db?mode=rwc", "/data/store.db", "sqlite:///data/store.db?mode=rwc"},
      {"sqlite:store.db", "store.db", "sqlite:store.db"},
      {"sqlite://sqlite:///x.db", "/x.db", "sqlite://sqlite:///x.db"},
      {"sqlite:sqlite:x.db", "x.db", "sqlite:sqlite:x.db"},
      {"postgres://host/db", std::nullopt, "sqlite://postgres://host/db?mode=rwc"},
      {"SQLITE:///x.db", std::nullopt, "sqlite://SQLITE:///x.db?mode=rwc"},
      {"relative/store.db?x=1", "relative/store.db", "sqlite://relative/store.db?x=1?mode=rwc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(sqlite_path_from_url(c.value), c.path);
    EXPECT_EQ(normalize_sqlite_url(c.value), c.url);
  }
  auto t = ndd::db::sqlite::parse_sqlite_url("sqlite:///a/b.db?mode=ro");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a/b.db");
  // An exact comparison: mode=ro must not bring in the create or read-write flag.
  EXPECT_EQ(t->flags, SQLite::OPEN_READONLY);
  EXPECT_FALSE(ndd::db::sqlite::parse_sqlite_url("sqlite:///a.db?mode=bogus"));
}

// Gives each test a directory of its own. TearDown runs after the test body's locals are
// destroyed, so pools opened there are gone before the files are removed.
class SqliteDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("sqlstore");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqliteDirTest, ParentDirectoriesAreCreatedPrivate) {
  const auto file = dir_ / "a" / "b" / "store.db";
  ScopedCapture cap(Level::Debug);
  ASSERT_TRUE(ensure_sqlite_parent_dir(file.string()));
  for (const auto& d : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask leaves only the bits outside 0750, which are group write and everything for others.
    // 0750 and 0700 both pass, so a stricter umask is fine, while 0755 leaves 0005 and fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u) << d << " is open to others";
  }
  // Two directories are made, but a single message names the deepest one.
  EXPECT_EQ(cap.with_message("Created parent directories: " + (dir_ / "a" / "b").string()).size(), 1u);
  // Present already, a bare name, the root: nothing to do.
  for (const auto* p : {file.c_str(), "store.db", "/store.db"}) EXPECT_TRUE(ensure_sqlite_parent_dir(p));
}

TEST_F(SqliteDirTest, UncreatableParentFailsWithTheDatabaseError) {
  // A regular file where a directory should be: fails for root as well.
  std::ofstream(dir_ / "plain");
  const auto file = (dir_ / "plain" / "sub" / "store.db").string();
  ScopedCapture cap(Level::Error);
  auto r = ensure_sqlite_parent_dir(file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Database error: Failed to create parent directories: "));
  // The failure is logged once, with the file's path, besides being returned to the caller.
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_TRUE(cap.events()[0].message.starts_with("Failed to create parent directories for " + file + ": "));
}

TEST_F(SqliteDirTest, EveryPooledConnectionHasTheBusyTimeout) {
  ndd::db::sqlite::SqlitePoolSettings s;
  s.url = "sqlite://" + (dir_ / "t.db").string() + "?mode=rwc";
  s.max_connections = 3;
  s.busy_timeout = std::chrono::milliseconds(4321);
  // Kept short because the fourth acquire below waits this long before it fails.
  s.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = run(ndd::db::sqlite::open_sqlite_pool(s));
  ASSERT_TRUE(pool) << pool.error();
  // The lambda is called within the same expression as run, so it and its captures live until the
  // coroutine has finished.
  auto timeouts = run([&]() -> boost::asio::awaitable<std::vector<int>> {
    // Holding each connection forces the next acquire to supply another one; otherwise the same
    // connection could be lent three times and the check would prove little.
    std::vector<ndd::db::sqlite::SqliteConnection> held;
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await pool->acquire();
      if (!c) co_return out;
      out.push_back((co_await c->run([](SQLite::Database& db) -> ndd::Result<int, ndd::db::DbError> {
                      return db.execAndGet("PRAGMA busy_timeout").getInt();
                    })).value_or(-1));
      held.push_back(std::move(*c));
    }
    // All three lent: the fourth caller times out.
    auto fourth = co_await pool->acquire();
    out.push_back(fourth ? 1 : 0);
    co_return out;
  }());
  EXPECT_EQ(timeouts, (std::vector<int>{4321, 4321, 4321, 0}));
  // The leases ended with the coroutine, yet the three connections stay open in the pool.
  EXPECT_EQ(pool->open_connections(), 3u);
}

// The base SetUp has to run first, since the store path is built from dir_. The migrations
// variable belongs to the whole process and some tests change it, so it is set again before each
// test. The "var" directory does not exist yet, which leaves its creation to init_sqlite.
class InitSqliteTest : public SqliteDirTest {
 protected:
  void SetUp() override {
    SqliteDirTest::SetUp();
    ::setenv("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR, 1);
    cfg_.sqlite_database_url = (dir_ / "var" / "store.db").string();
  }
  ndd::config::Config cfg_;
};

// The inner scope ends the first pool and its capture before the second start, so the second run
// opens an existing file and its messages are counted on their own.
TEST_F(InitSqliteTest, CreatesMigratesAndReopens) {
  {
    ScopedCapture cap(Level::Info);
    auto pool = run(ndd::init::init_sqlite(cfg_));
    ASSERT_TRUE(pool) << pool.error().to_string();
    EXPECT_EQ(cap.with_message("SQLite database file not found, creating: " + cfg_.sqlite_database_url).size(), 1u);
    EXPECT_EQ(cap.with_message("Connecting to SQLite: " + cfg_.sqlite_database_url).size(), 1u);
    // The count comes from the migration list, so a new step does not change this check.
    EXPECT_EQ(cap.with_message(fmt::format("Applying {} pending SQLite migrations",
                                           ndd::init::migrate::SqliteMigrator::migrations().size()))
                  .size(),
              1u);
    EXPECT_EQ(cap.with_message("SQLite connection established").size(), 1u);
    auto tables = run(pool->with_connection([](SQLite::Database& db) -> ndd::Result<int, ndd::db::DbError> {
      return db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('job_store', "
                           "'vireq_store', 'nodereq_store', 'netreq_store', 'tgtreq_store', 'image_import_store', "
                           "'service_state')")
          .getInt();
    }));
    // All seven named tables must exist. A missing one lowers the count, and a failed query reads
    // as 0.
    EXPECT_EQ(tables.value_or(0), 7);
  }
  ScopedCapture cap(Level::Info);
  auto again = run(ndd::init::init_sqlite(cfg_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(cap.with_message("SQLite database file not found, creating: " + cfg_.sqlite_database_url).empty());
  EXPECT_EQ(cap.with_message("No pending SQLite migrations").size(), 1u);
}

// The directory does not exist, so the first step cannot read its SQL file. The error must name
// that step and reach the caller in place of a pool.
TEST_F(InitSqliteTest, FailingMigrationStopsStartUp) {
  ::setenv("SQLITE_MIGRATIONS_DIR", (dir_ / "nowhere").c_str(), 1);
  auto pool = run(ndd::init::init_sqlite(cfg_));
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().to_string().starts_with(
      "Migration error: SQLite: migration 'm00_0000_initial' failed: Failed to read migration file "))
      << pool.error().to_string();
}

TEST_F(InitSqliteTest, SqliteStepsRollBackAndReapply) {
  // Leaves the store without its tables, so that the steps can be run by hand, one at a time.
  cfg_.skip_sqlite_migrations = true;
  auto pool = run(ndd::init::init_sqlite(cfg_));
  ASSERT_TRUE(pool);
  auto conn = run(ndd::init::migrate::open_sqlite_migration_connection(*pool));
  ASSERT_TRUE(conn);
  // Lists the tables by name, leaving out those that start with "seaql". group_concat gives NULL
  // when there are no rows; the chained value_or calls turn that, a missing row or an unreadable
  // column into an empty string.
  auto tables = [&] {
    return run((*conn)->query_one(
                        "SELECT group_concat(name, ',') AS names FROM (SELECT name FROM sqlite_master WHERE type = "
                        "'table' AND name NOT LIKE 'seaql%' ORDER BY name)"))
        ->value_or(ndd::init::migrate::MigrationRow{})
        .get_text("names")
        .value_or(std::nullopt)
        .value_or("");
  };
  // The steps are used by position below, so their order in the list matters here: 0 is the
  // initial schema, 1 adds tables, 2 adds the vireq_store columns.
  auto steps = ndd::init::migrate::SqliteMigrator::migrations();
  ASSERT_TRUE(run(steps[0]->up(**conn)));
  const auto after_initial = tables();
  EXPECT_EQ(after_initial, "job_store,netreq_store,nodereq_store,tgtreq_store,vireq_store");
  {
    // A store that has job_store already: the initial step reads no file.
    ::unsetenv("SQLITE_MIGRATIONS_DIR");
    ScopedCapture cap(Level::Info);
    ASSERT_TRUE(run(steps[0]->up(**conn)));
    EXPECT_EQ(cap.with_message("m00_0000_initial (SQLite): schema already exists, skipping").size(), 1u);
    ::setenv("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR, 1);
  }
  // The second round shows that down leaves nothing behind that would stop up from running again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(steps[1]->up(**conn)));
    EXPECT_NE(tables(), after_initial);
    ASSERT_TRUE(run(steps[1]->down(**conn)));
    EXPECT_EQ(tables(), after_initial);
  }
  // The tables are already gone after the last round, so down has to accept that they are absent.
  ASSERT_TRUE(run(steps[1]->down(**conn))) << "down on a store without the tables";

  // The request stores' step adds the port columns of vireq_store and takes them away again.
  const auto vireq_columns = [&] {
    return run((*conn)->query_one("SELECT group_concat(name, ',') AS names FROM pragma_table_info('vireq_store')"))
        ->value_or(ndd::init::migrate::MigrationRow{})
        .get_text("names")
        .value_or(std::nullopt)
        .value_or("");
  };
  const auto before = vireq_columns();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(steps[2]->up(**conn)));
    // The new columns come last in the table, so the expected list is the old one with both names
    // appended in this order.
    EXPECT_EQ(vireq_columns(), before + ",snd_rcv_node_id,snd_rcv_port");
    ASSERT_TRUE(run(steps[2]->down(**conn)));
    EXPECT_EQ(vireq_columns(), before);
  }
}

}  // namespace
