// The start-up recovery of active migrations against the real migration table: which records an
// instance resumes, with which pipeline, and that it takes over only what it owns or what was
// abandoned.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "background/async_timeout.hpp"
#include "background/migration_recovery.hpp"
#include "config/config.hpp"
#include "core/runtime/task_group.hpp"
#include "db/pool.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace background_test {
namespace {

namespace asio = boost::asio;
using ndd::core::Uuid;

TEST(MigrationRecovery, ResumesOwnAndAbandonedMigrationsWithTheirPipelines) {
  nivaro_test::MigratedDatabase db("mig_recovery");
  auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db.url(), .max_connections = 2}));
  ASSERT_TRUE(pool) << pool.error();
  ndd::config::Config cfg;
  const auto abandoned_after = ndd::background::async_timeout_settings(cfg).abandoned_after_secs();

  // id suffix, type, state, phase, target node, target pool, owner, age of its last change (s)
  const struct {
    const char* id;
    int type;
    const char* state;
    const char* phase;
    const char* node;
    const char* pool;
    const char* owner;
    std::int64_t age;
  } rows[] = {
      {"01", 1, "running", "sending", "62", "NULL", "'me'", 5},
      {"02", 2, "accepted", "preparing", "NULL", "702", "'me'", 5},
      {"03", 2, "running", "finalizing", "NULL", "702", "'me'", 5},
      {"04", 1, "running", "sending", "62", "NULL", "'other'", 5},
      {"05", 1, "running", "sending", "62", "NULL", "'other'", abandoned_after + 60},
      {"06", 1, "accepted", "preparing", "62", "NULL", "NULL", 5},
      {"07", 2, "accepted", "preparing", "NULL", "702", "NULL", abandoned_after + 60},
      {"08", 1, "done", "done", "62", "NULL", "'me'", 5},
      {"09", 1, "running", "sending", "NULL", "NULL", "'me'", 5},
      {"10", 3, "running", "sending", "62", "NULL", "'me'", 5},
      // Left for a person to look at (its VM may run on the target already).
      {"11", 1, "running", "receiving", "62", "NULL", "'me'", 5},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    db.exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, "
                        "target_node_id, target_pool_id, owner, updated_at) VALUES "
                        "('00000000-0000-4000-8000-0000000000{}', {}, {}, '{}', '{}', 0, {}, {}, {}, "
                        "now() - interval '{} seconds')",
                        r.id, 100 + i, r.type, r.state, r.phase, r.node, r.pool, r.owner, r.age));
  }
  db.exec("UPDATE vm.migration_state SET controller_status = '{\"dispatcher\": {\"needs_attention\": true}}' "
          "WHERE migration_id = '00000000-0000-4000-8000-000000000011'");

  std::mutex mutex;
  std::set<std::string> started;  // "<pipeline> <id suffix>"
  const auto note = [&](const char* pipeline, const Uuid& id) {
    std::lock_guard lock(mutex);
    started.insert(fmt::format("{} {}", pipeline, id.to_string().substr(34)));
  };
  ndd::background::MigrationPipelines pipelines{
      .run_compute_migration = [&](Uuid id, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t)
          -> asio::awaitable<void> { note("compute", id); co_return; },
      .run_storage_migration = [&](Uuid id, std::int32_t, std::string, std::uint32_t)
          -> asio::awaitable<void> { note("storage", id); co_return; },
      .observe_storage_migration = [&](Uuid id, std::int32_t, std::uint32_t)
          -> asio::awaitable<void> { note("observe", id); co_return; },
  };
  nivaro_test::run([&]() -> asio::awaitable<void> {
    ndd::core::runtime::TaskGroup tasks(co_await asio::this_coro::executor, "recovery");
    co_await ndd::background::recover_active_migrations(*pool, cfg, "me", pipelines, tasks);
    co_await tasks.shutdown(std::chrono::seconds(5));
  }());

  EXPECT_EQ(started, (std::set<std::string>{"compute 01", "storage 02", "observe 03", "compute 05", "storage 07"}));
  // What it resumed is its own now; another live instance's and the finished stay as they were.
  EXPECT_EQ(db.scalar("SELECT string_agg(right(migration_id::text, 2) || '=' || coalesce(owner, '-'), ',' "
                      "ORDER BY migration_id) FROM vm.migration_state"),
            "01=me,02=me,03=me,04=other,05=me,06=-,07=me,08=me,09=me,10=me,11=me");
  EXPECT_EQ(db.scalar("SELECT state || '|' || phase FROM vm.migration_state "
                      "WHERE migration_id = '00000000-0000-4000-8000-000000000011'"),
            "running|receiving");
}

}  // namespace
}  // namespace background_test
