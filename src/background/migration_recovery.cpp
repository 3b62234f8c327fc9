/*
 * Claims the unfinished migrations in one transaction, then walks the claimed rows and spawns at
 * most one pipeline for each in the caller's task group. The row's migration_type chooses between
 * compute and storage, and for storage the phase chooses between running the move and following
 * it. Recovery returns once the tasks are spawned and waits for none of them. The plain listing of
 * active rows stands apart: recovery does not go through it, because reading rows would not make
 * them this instance's own.
 */
#include "background/migration_recovery.hpp"

#include <chrono>

#include "background/async_timeout.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace mig = db::entities::migration;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_migrate";

constexpr std::string_view kFetchActive =
    "SELECT * FROM vm.migration_state WHERE state IN ('accepted', 'running')";

}  // namespace

boost::asio::awaitable<Result<std::vector<mig::VmMigrationStateRow>, db::DbError>> fetch_active_migrations(
    db::PgPool pool) {
  co_return co_await pool.tx([](db::Tx& tx) -> Result<std::vector<mig::VmMigrationStateRow>, db::DbError> {
    auto rows = tx.query(kFetchActive);
    if (!rows) return unexpected(rows.error());
    std::vector<mig::VmMigrationStateRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      auto decoded = mig::VmMigrationStateRow::decode(row);
      // All or nothing: one row that cannot be decoded fails the whole call, so a caller never
      // takes a shortened list for the full one.
      if (!decoded) return unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  });
}

boost::asio::awaitable<void> recover_active_migrations(db::PgPool pool, const config::Config& cfg,
                                                       std::string instance, const MigrationPipelines& pipelines,
                                                       core::runtime::TaskGroup& tasks) {
  // The cutoff is a point in time, cut to the microseconds a PostgreSQL timestamp can hold. If
  // abandoned_after_secs() gave 7200, a start at 12:00 would use 10:00.
  const auto abandoned_before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                                std::chrono::seconds(async_timeout_settings(cfg).abandoned_after_secs());
  auto rows = co_await pool.tx([&](db::Tx& tx) {
    return mig::claim_recoverable_migrations(tx, instance, abandoned_before);
  });
  if (!rows) {
    NLOG_ERROR(kLogTarget, "recover_active_migrations: fetch failed: {}", rows.error().text());
    co_return;
  }
  if (rows->empty()) co_return;
  NLOG_INFO(kLogTarget, "recover_active_migrations: resuming {} migration(s)", rows->size());
  const auto timeout_sec = static_cast<std::uint32_t>(cfg.lm_default_timeout_sec);
  const auto switchover_ms = static_cast<std::uint32_t>(cfg.lm_default_switchover_ms);

  // make() is called here, while the row it refers to still exists, and the pipeline takes its
  // arguments by value. A pipeline that is a capturing coroutine lambda still reads its captures
  // from the function object, so `pipelines` has to outlive the tasks.
  auto start = [&](std::string_view name, const core::Uuid& id, auto make) {
    if (!tasks.spawn(name, make()))
      NLOG_WARN(kLogTarget, "recover_active_migrations: {} for {} not started (shutting down)", name, id.to_string());
  };
  for (const auto& row : *rows) {
    const auto id = row.migration_id.to_string();
    const auto phase = mig::as_str(row.phase);
    // Where its VM runs is for a person to find out: running it again could start a second copy
    // from a placement that no longer holds, or remove the one the VM runs on.
    if (mig::needs_attention(row)) {
      // Looked up only after needs_attention has said yes: the row is const, so [] cannot add a
      // missing key. The error is dumped as JSON, so a text appears in quotes.
      const auto& mark = row.controller_status[mig::kAttentionController];
      NLOG_WARN(kLogTarget, "recover_active_migrations: {} left for a person to look at (vm_id={} phase={}): {}", id,
                row.vm_id, phase, mark.contains("error") ? mark["error"].dump() : std::string("-"));
      continue;
    }
    if (row.migration_type == 1) {
      // Checked before the optional is dereferenced in the spawn below. A skipped row does not
      // stop the rows after it.
      if (!row.target_node_id) {
        NLOG_WARN(kLogTarget, "recover_active_migrations: skip {} — no target_node_id", id);
        continue;
      }
      NLOG_INFO(kLogTarget, "recover_active_migrations: spawning compute pipeline migration_id={} vm_id={} phase={}", id,
                row.vm_id, phase);
      // Without its pipeline a migration stays active for a later start to resume.
      if (!pipelines.run_compute_migration) continue;
      start("run_compute_migration", row.migration_id, [&] {
        return pipelines.run_compute_migration(row.migration_id, row.vm_id, *row.target_node_id, timeout_sec,
                                               switchover_ms);
      });
    } else if (row.migration_type == 2) {
      // Required in every phase, although only the pipeline that starts from the beginning is
      // given the pool.
      if (!row.target_pool_id) {
        NLOG_WARN(kLogTarget, "recover_active_migrations: skip {} — no target_pool_id", id);
        continue;
      }
      NLOG_INFO(kLogTarget, "recover_active_migrations: spawning storage pipeline migration_id={} vm_id={} phase={}", id,
                row.vm_id, phase);
      // A row in Preparing is run from the first phase with its target pool. A row in any other
      // phase is only observed, so the move is not begun a second time.
      if (row.phase == mig::MigrationPhaseValue::Preparing) {
        if (!pipelines.run_storage_migration) continue;
        start("run_storage_migration", row.migration_id, [&] {
          return pipelines.run_storage_migration(row.migration_id, row.vm_id, *row.target_pool_id, timeout_sec);
        });
      } else {
        if (!pipelines.observe_storage_migration) continue;
        start("observe_storage_migration", row.migration_id,
              [&] { return pipelines.observe_storage_migration(row.migration_id, row.vm_id, timeout_sec); });
      }
    }
  }
}

}  // namespace ndd::background
