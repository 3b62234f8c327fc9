// A migrated database of its own for every test and a pool on it: the stores' statements run
// exactly as the callers run them, through PgPool::tx.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace tenant_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("tenant");
    auto pool = nivaro_test::run(
        ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 3, .min_connections = 1}));
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
  }
  void TearDown() override {
    pool_.reset();
    db_.reset();
  }

  // fn(Tx&) -> Result<T, DbError> in a transaction of its own.
  template <class F>
  auto tx(F fn, ndd::db::TxOptions options = {}) {
    return nivaro_test::run(pool_->tx(std::move(fn), std::move(options)));
  }

  void exec(const std::string& sql) const { db_->exec(sql); }
  std::string scalar(const std::string& sql) const { return db_->scalar(sql); }

  ndd::db::PgPool& pool() { return *pool_; }
  const nivaro_test::MigratedDatabase& db() const { return *db_; }

 private:
  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
};

}  // namespace tenant_test
