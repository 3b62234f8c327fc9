// What the lifecycle suites share: a fresh migrated cluster database and store database per test,
// request stores on a clock fixed at the test's start, the reply locks, and stand-ins for the
// client reply publisher and the admin status revert that record what they were asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "background/async_timeout.hpp"
#include "stores/request_stores.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_env.hpp"

namespace lifecycle_test {

using nlohmann::json;

struct Published {
  std::string reply_to;
  std::string correlation_id;
  json body;
};

struct Reverted {
  std::optional<std::string> internal;
  std::string context;
  std::int32_t vm_id = 0;
  std::int32_t speculative = 0;
};

// A journal row to open.
struct OpenRow {
  std::string method = "vms-stop";
  json params = json::object();  // the whole request as journalled
  bool sync = true;
  std::int64_t age_secs = 21601;  // before the fixed clock
  // The owner recorded with the claim, by default the instance the suites' ticks run as; none: no
  // claim row.
  std::optional<std::string> claimed_by = "me";
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::chrono::system_clock::time_point now() const { return now_; }
  std::int64_t now_unix() const;

  ndd::stores::RequestStores& stores() { return *stores_; }
  ndd::db::PgPool& pool() { return *pool_; }
  ndd::db::sqlite::SqlitePool& sqlite() { return *sqlite_; }
  ndd::stores::RpcLocks& locks() { return stores_->rpc_locks(); }
  ndd::background::FinalizeDeps deps();
  ndd::background::AsyncTimeoutDeps timeout_deps(std::string instance = "me");

  // A fresh rpc_id with its journal row.
  std::string open_request(const OpenRow& row);
  void put_job(ndd::stores::JobRecord job);
  bool job_exists(const std::string& rpc_id);
  // A VM row with its lock flag and admin status.
  void add_vm(std::int32_t id, bool locked, std::int32_t status = 1);
  bool vm_locked(std::int32_t id);

  void exec(const std::string& sql) { db_->exec(sql); }
  std::string scalar(const std::string& sql) { return db_->scalar(sql); }
  // replied, process_result and the error message of a journal row, "-" for NULL.
  std::string outcome(const std::string& rpc_id);
  // Plain SQL on the store database.
  void store_exec(const std::string& sql);
  // Some store table still has a row of the request.
  bool has_store_rows(const std::string& rpc_id);

  std::vector<Published> published_;
  bool publish_fails_ = false;
  std::vector<Reverted> reverted_;
  bool pool_fails_ = false;

 private:
  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
  std::optional<ndd::db::sqlite::SqlitePool> sqlite_;
  std::unique_ptr<ndd::stores::RequestStores> stores_;
  std::chrono::system_clock::time_point now_;
  std::string sqlite_dir_;
  nivaro_test::ScopedEnv env_;
};

}  // namespace lifecycle_test
