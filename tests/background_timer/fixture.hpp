// What the timer and feeder suites share: a fresh migrated cluster database and a migrated store
// database per test, a folder of the test's own for the status map, the storage host's broker
// pool, and the cluster management service played by a ZeroMQ REP socket whose answers each test
// sets (node and service lists, or a broken reply).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "background/timer.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_env.hpp"
#include "zmq/peer.hpp"

namespace timer_test {

using nlohmann::json;

inline constexpr const char* kStorageVhost = "storage_vhost";

class TimerStand : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The timer's deps over this test's databases and folder.
  ndd::background::TimerDeps deps();

  // What the cluster manager answers from now on: the `response` of the node and service status.
  static void answer_cluster(json nodes, json services);
  // It answers something no reader takes.
  static void break_cluster();
  // The requests it got since the test began.
  static std::size_t cluster_requests();

  void exec(const std::string& sql) { db_->exec(sql); }
  std::string scalar(const std::string& sql) { return db_->scalar(sql); }
  void store_exec(const std::string& sql);

  ndd::db::PgPool& pool() { return *pool_; }
  ndd::db::sqlite::SqlitePool& sqlite() { return *sqlite_; }
  const std::filesystem::path& status_dir() const { return status_dir_; }
  std::filesystem::path status_file() const { return status_dir_ / "status.map.json"; }
  std::string database_url() const { return db_->url(); }

  ndd::config::Config config_;
  std::shared_ptr<ndd::core::runtime::BlockingPool> files_;

 private:
  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
  std::optional<ndd::db::sqlite::SqlitePool> sqlite_;
  std::filesystem::path work_dir_;
  std::filesystem::path status_dir_;
  nivaro_test::ScopedEnv env_;
};

// The file's whole text.
std::string read_file(const std::filesystem::path& path);

}  // namespace timer_test
