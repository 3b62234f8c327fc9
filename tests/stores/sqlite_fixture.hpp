// A fresh store database per test, in a private directory, migrated by the real SQLite steps,
// with the request stores set on it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "db/sqlite/pool.hpp"
#include "stores/request_stores.hpp"
#include "fixtures.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace stores_test {

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory-backed storage when there is one: the same SQLite locking, without waiting for disks.
    dir_ = nivaro_test::scratch_dir("rstores");
    env_.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + (dir_ / "store.db").string() + "?mode=rwc";
    s.max_connections = 8;
    auto pool = nivaro_test::run(ndd::db::sqlite::open_sqlite_pool(s));
    ASSERT_TRUE(pool) << pool.error();
    auto migrated = nivaro_test::run(
        ndd::init::migrate::run_migrations(*pool, "SQLite", ndd::init::migrate::SqliteMigrator::migrations(), false));
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    pool_ = *pool;
    stores_ = std::make_unique<ndd::stores::RequestStores>(clock_.clock());
    ASSERT_TRUE(stores_->set_sqlite_connection(*pool_));
  }
  void TearDown() override {
    stores_.reset();
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Plain SQL beside the stores, for fixture rows and for looking at what they wrote.
  void exec(const std::string& sql) {
    auto r = nivaro_test::run(pool_->execute(sql));
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // The first column of the first row as text ("NULL" for NULL), or nothing without a row.
  std::optional<std::string> scalar(const std::string& sql) {
    auto r = nivaro_test::run(
        pool_->with_connection([&](SQLite::Database& db) -> ndd::Result<std::optional<std::string>, ndd::db::DbError> {
          SQLite::Statement q(db, sql);
          if (!q.executeStep()) return std::optional<std::string>{};
          auto c = q.getColumn(0);
          return std::optional<std::string>(c.isNull() ? std::string("NULL") : c.getString());
        }));
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::nullopt;
  }
  std::int64_t count(const std::string& table) { return std::stoll(scalar("SELECT count(*) FROM " + table).value()); }

  std::filesystem::path dir_;
  nivaro_test::ScopedEnv env_;
  FakeClock clock_;
  std::optional<ndd::db::sqlite::SqlitePool> pool_;
  std::unique_ptr<ndd::stores::RequestStores> stores_;
};

}  // namespace stores_test
