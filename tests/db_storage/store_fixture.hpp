// A migrated cluster database per suite, a pool on it, and short ways to run store operations.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "db/tx.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace db_storage_test {

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = nivaro_test::MigratedDatabase::open("stor");
    if (!db_) return;
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 4}));
    if (!pool) {
      db_ = std::unexpected("cannot open a pool: " + pool.error());
      return;
    }
    pool_.emplace(std::move(*pool));
  }
  static void TearDownTestSuite() {
    pool_.reset();
    if (db_) db_->reset();
  }
  void SetUp() override { ASSERT_TRUE(db_) << db_.error(); }

  static ndd::db::PgPool& pool() { return *pool_; }
  static void exec(const std::string& sql) { db_.value()->exec(sql); }
  static std::string scalar(const std::string& sql) { return db_.value()->scalar(sql); }
  static const std::string& url() { return db_.value()->url(); }

  // fn(Tx&) inside a transaction that commits when fn returns a value.
  template <class F>
  static auto in_tx(F fn) {
    return nivaro_test::run([&]() { return pool().tx(std::move(fn)); });
  }
  // fn(Tx&) with each statement standing alone.
  template <class F>
  static auto on_conn(F fn) {
    return nivaro_test::run([&]() { return pool().with_connection(std::move(fn)); });
  }
  // An awaitable of the code under test, to its end.
  template <class T>
  static T await(boost::asio::awaitable<T> a) {
    return nivaro_test::run(std::move(a));
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  static inline std::optional<ndd::db::PgPool> pool_;
};

}  // namespace db_storage_test
