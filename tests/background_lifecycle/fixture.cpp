/*
 * Builds the surroundings in which the background code runs for real against PostgreSQL and SQLite
 * while its outward effects are caught in memory. SetUp() fixes the time and opens both databases,
 * and deps() then joins the stores, their reply locks and recording lambdas into what the
 * finaliser expects. Tests put rows in with the open, put and add helpers, run the code under test
 * and read the result back through outcome(), vm_locked() and has_store_rows(). Row ages are
 * counted back from the same fixed time that the stores' clock returns, so limits can be tested to
 * the second.
 */
#include "fixture.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "callbacks/shared/orphan.hpp"
#include "core/uuid.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace lifecycle_test {

namespace asio = boost::asio;
using ndd::error::DispatcherError;

void LifecycleTest::SetUp() {
  // Cut to whole seconds so that now_unix() loses nothing and an age computed from it is exact.
  now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  try {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("lifecycle");
  } catch (const std::exception& e) {
    // Ends SetUp() with the later members still empty. The test body is then skipped but
    // TearDown() runs, so it has to cope with a half-built fixture.
    GTEST_FAIL() << "no migrated database: " << e.what();
  }
  auto pg = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 4}));
  ASSERT_TRUE(pg) << pg.error();
  pool_.emplace(std::move(*pg));

  sqlite_dir_ = nivaro_test::scratch_dir("lifecycle").string();
  // Has to be in place before the migrations are requested below.
  env_.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  ndd::db::sqlite::SqlitePoolSettings s;
  // mode=rwc lets SQLite create the file, which does not exist yet in the new directory.
  s.url = "sqlite://" + sqlite_dir_ + "/store.db?mode=rwc";
  s.max_connections = 4;
  auto sqlite = nivaro_test::run(ndd::db::sqlite::open_sqlite_pool(s));
  ASSERT_TRUE(sqlite) << sqlite.error();
  auto migrated = nivaro_test::run(
      ndd::init::migrate::run_migrations(*sqlite, "SQLite", ndd::init::migrate::SqliteMigrator::migrations(), false));
  ASSERT_TRUE(migrated) << migrated.error().to_string();
  sqlite_.emplace(*sqlite);
  // Copied into the lambda, so the clock keeps returning this one moment and does not depend on
  // the fixture.
  const auto fixed = now_;
  ndd::stores::StoreClock clock;
  clock.system = [fixed] { return fixed; };
  stores_ = std::make_unique<ndd::stores::RequestStores>(clock);
  ASSERT_TRUE(stores_->set_sqlite_connection(*sqlite_));
}

// Releases in reverse order of creation: the stores before the SQLite pool they use, the
// PostgreSQL pool before its database, and the directory once its database file is no longer in
// use. The path is empty if SetUp() stopped early.
void LifecycleTest::TearDown() {
  stores_.reset();
  sqlite_.reset();
  pool_.reset();
  db_.reset();
  if (!sqlite_dir_.empty()) std::filesystem::remove_all(sqlite_dir_);
}

std::int64_t LifecycleTest::now_unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
}

// The lambdas hold this and the stores are those of the fixture, so the result must not outlive
// the test. The failure flags are read when a lambda runs, so a test may flip them after calling
// deps().
ndd::background::FinalizeDeps LifecycleTest::deps() {
  return ndd::background::FinalizeDeps{
      .postgres = [this]() -> ndd::Result<ndd::db::PgPool, DispatcherError> {
        if (pool_fails_) return ndd::unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
        return *pool_;
      },
      .stores = *stores_,
      .request_locks = ndd::callbacks::request_lock_ops(stores_->rpc_locks()),
      .publish_client_reply = [this](std::string reply_to, std::string correlation_id,
                                     std::string body) -> asio::awaitable<ndd::Result<void, DispatcherError>> {
        // Returns before recording, so published_ holds successful replies alone.
        if (publish_fails_) co_return ndd::unexpected(DispatcherError::AmqpError("broker gone"));
        // Parsed so that tests compare JSON values and not their spelling. A body that is not JSON
        // throws here.
        published_.push_back({std::move(reply_to), std::move(correlation_id), json::parse(body)});
        co_return ndd::Result<void, DispatcherError>{};
      },
      .revert_admin_status = [this](const std::optional<std::string>& internal, std::string_view context,
                                    ndd::db::PgPool, std::int32_t vm_id,
                                    std::int32_t speculative) -> asio::awaitable<void> {
        // Records the request and changes nothing in the database. The view and the reference are
        // copied because the record outlives the call.
        reverted_.push_back({internal, std::string(context), vm_id, speculative});
        co_return;
      },
  };
}

// The settings stay at their defaults, on which the limits in the tests rely, such as 21600 s and
// 900 s.
ndd::background::AsyncTimeoutDeps LifecycleTest::timeout_deps(std::string instance) {
  return {.finalize = deps(), .settings = {}, .instance = std::move(instance)};
}

std::string LifecycleTest::open_request(const OpenRow& row) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  // The default age of 21601 gives a timestamp one second past the time-out.
  const std::int64_t ts = now_unix() - row.age_secs;
  exec(fmt::format("INSERT INTO management.api_request (id, ts, method, params, replied, sync_req, an_user) VALUES "
                   "('{}', to_timestamp({}), '{}', '{}', false, {}, 1)",
                   id, ts, row.method, row.params.dump(), row.sync ? "true" : "false"));
  // The claim repeats the journal row's id and timestamp. An empty owner still creates a claim,
  // whereas nullopt creates none.
  if (row.claimed_by)
    exec(fmt::format("INSERT INTO management.api_request_claim (id, ts, instance, nonce) VALUES "
                     "('{}', to_timestamp({}), '{}', gen_random_uuid())",
                     id, ts, *row.claimed_by));
  return id;
}

void LifecycleTest::put_job(ndd::stores::JobRecord job) {
  auto stored = nivaro_test::run(stores_->jobs().upsert(std::move(job)));
  ASSERT_TRUE(stored) << stored.error().to_string();
}

bool LifecycleTest::job_exists(const std::string& rpc_id) {
  auto job = nivaro_test::run(stores_->jobs().get(rpc_id));
  EXPECT_TRUE(job) << job.error().to_string();
  // False can mean a failed lookup as well as a missing job, but the failure is already reported
  // by the line above.
  return job && job->has_value();
}

void LifecycleTest::add_vm(std::int32_t id, bool locked, std::int32_t status) {
  exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked) "
                   "VALUES ({0}, 1, 'vm{0}', {1}, 1, 1073741824, 1, 1, {2})",
                   id, status, locked ? "true" : "false"));
}

bool LifecycleTest::vm_locked(std::int32_t id) {
  // A NULL flag counts as unlocked.
  return scalar(fmt::format("SELECT coalesce(locked, false)::text FROM vm.machine WHERE id = {}", id)) == "true";
}

std::string LifecycleTest::outcome(const std::string& rpc_id) {
  // Each part needs its own coalesce, since joining text with a NULL would make the whole result
  // NULL.
  return scalar(fmt::format(
      "SELECT coalesce(replied::text, '-') || ' ' || coalesce(process_result::text, '-') || ' ' || "
      "coalesce(response->'error'->>'message', '-') FROM management.api_request WHERE id = '{}'",
      rpc_id));
}

void LifecycleTest::store_exec(const std::string& sql) {
  auto r = nivaro_test::run(sqlite_->execute(sql));
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

bool LifecycleTest::has_store_rows(const std::string& rpc_id) {
  // Every row of a request carries a ts: a newest one means rows are left.
  auto r = nivaro_test::run(stores_->timeout_scan().heartbeat_ts(rpc_id));
  EXPECT_TRUE(r) << r.error().to_string();
  return r && r->has_value();
}

}  // namespace lifecycle_test
