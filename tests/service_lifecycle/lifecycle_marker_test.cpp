// Reading the service lifecycle marker: only a row whose state is text and whose start time is an
// integer is a marker; anything else is unreadable, so no start acts on a made-up start time.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "db/sqlite/pool.hpp"
#include "background/service_lifecycle.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using nivaro_test::run;

TEST(LifecycleMarker, OnlyATextStateAndAnIntegerStartTimeRead) {
  const fs::path dir = fs::temp_directory_path() / nivaro_test::unique_name("lifecycle");
  fs::create_directories(dir);
  ndd::db::sqlite::SqlitePoolSettings settings;
  settings.url = "sqlite://" + (dir / "store.db").string() + "?mode=rwc";
  auto pool = run(ndd::db::sqlite::open_sqlite_pool(settings));
  ASSERT_TRUE(pool) << pool.error();
  const auto exec = [&](const std::string& sql) {
    auto done = run(pool->with_connection([&](SQLite::Database& db) -> ndd::Result<void, ndd::db::DbError> {
      db.exec(sql);
      return {};
    }));
    ASSERT_TRUE(done) << done.error().text();
  };
  // Without the migration's constraints, as an old or damaged store may hold it.
  exec("CREATE TABLE service_state (id INTEGER PRIMARY KEY, state, started_at, updated_at)");

  auto absent = run(ndd::background::read_lifecycle_marker(*pool));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  const struct {
    const char* state;
    const char* started_at;
    bool readable;
  } cases[] = {
      {"'running'", "1700000000", true}, {"'stopped'", "1700000000", true}, {"''", "0", true},
      {"'running'", "NULL", false},      {"'running'", "'soon'", false},    {"'running'", "1.5", false},
      {"NULL", "1700000000", false},     {"7", "1700000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + ", " + c.started_at);
    exec(std::string("DELETE FROM service_state; INSERT INTO service_state VALUES (1, ") + c.state + ", " +
         c.started_at + ", 0)");
    auto marker = run(ndd::background::read_lifecycle_marker(*pool));
    EXPECT_EQ(marker.has_value(), c.readable);
    if (marker && c.readable) {
      ASSERT_TRUE(*marker);
      EXPECT_EQ((*marker)->started_at, std::stoll(c.started_at));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
