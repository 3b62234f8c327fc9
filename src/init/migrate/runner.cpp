/*
 * Compares the names of a list of steps with the names recorded in seaql_migrations and applies
 * the missing ones in list order. The two pool overloads of run_migrations open a connection and
 * hand it to the overload on MigrationConnection, which sets up the table, logs the status, then
 * goes through begin(), apply_pending() and commit(). The applied names are read twice: before the
 * transaction for the report and the early exits, and again after begin(), once this run holds the
 * lock. A failure after a successful begin() leads to rollback(), so steps applied earlier in the
 * same run are undone too.
 */
#include "init/migrate/runner.hpp"

#include <chrono>

#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "init/migrate/pg_connection.hpp"
#include "init/migrate/sqlite_connection.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init::migrate {

namespace {

using Names = std::set<std::string, std::less<>>;


}  // namespace

// The failure is logged at the moment the error is built, so the functions here just pass the
// result up; logging it again on the way would double the entry.
error::DispatcherError migration_error(std::string_view label, std::string_view detail, const db::DbError& error) {
  NLOG_ERROR(kLogTarget, "{}: {}: {}", label, detail, error.display);
  return error::DispatcherError::MigrationError(fmt::format("{}: {}: {}", label, detail, error.display));
}

// Used for the opposite check to the pending one: finding recorded versions that no step of the
// list carries.
Names collect_migration_names(const MigrationList& steps) {
  Names names;
  for (const auto& step : steps) names.emplace(step->name());
  return names;
}

// The name alone decides. Editing the body of a step that is already recorded does not run it
// again, while renaming such a step makes it pending once more.
bool is_pending_migration(const Names& applied, const MigrationStep& step) {
  return !applied.contains(step.name());
}

// The result borrows its pointers from `steps`, so the list must outlive it. Gaps are filled: with
// steps a, b, c and only b recorded, the result is a, c, even though a comes before the recorded
// step.
std::vector<const MigrationStep*> collect_pending_migrations(const MigrationList& steps, const Names& applied) {
  std::vector<const MigrationStep*> pending;
  for (const auto& step : steps) {
    if (is_pending_migration(applied, *step)) pending.push_back(step.get());
  }
  return pending;
}

std::int64_t migration_timestamp() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Opens and ends no transaction itself. The step and its record go through the same `manager`, so
// inside run_migrations both are committed or undone together.
boost::asio::awaitable<Result<void, error::DispatcherError>> apply_migration(const MigrationStep& step,
                                                                            std::string_view label,
                                                                            MigrationConnection& manager,
                                                                            std::int64_t applied_at) {
  NLOG_INFO(kLogTarget, "Applying {} migration '{}'", label, step.name());
  if (auto up = co_await step.up(manager); !up) {
    co_return unexpected(migration_error(label, fmt::format("migration '{}' failed", step.name()), up.error()));
  }
  // Recorded only after up() has succeeded; a failed step leaves no row and is pending again on
  // the next run.
  if (auto rec = co_await manager.record_version(std::string(step.name()), applied_at); !rec) {
    co_return unexpected(
        migration_error(label, fmt::format("could not record migration '{}'", step.name()), rec.error()));
  }
  NLOG_INFO(kLogTarget, "{} migration '{}' has been applied", label, step.name());
  co_return Result<void, error::DispatcherError>{};
}

namespace {

// The apply phase inside the open transaction; the caller rolls back on failure.
boost::asio::awaitable<Result<void, error::DispatcherError>> apply_pending(MigrationConnection& db,
                                                                          std::string_view label,
                                                                          std::vector<const MigrationStep*> pending) {
  // Another instance may have migrated while this one waited for the lock: what it recorded is
  // not applied twice.
  auto now_applied = co_await db.applied_versions();
  if (!now_applied) {
    co_return unexpected(migration_error(label, "could not read applied migrations", now_applied.error()));
  }
  // Read after begin(), so it includes whatever another instance committed while this one was
  // waiting. If `pending` was a, b and the other instance recorded a, only b is applied here.
  const Names applied(now_applied->begin(), now_applied->end());
  // Taken once for the whole run, so all rows written by one run share the same applied_at and
  // their order cannot be told from it.
  const auto applied_at = migration_timestamp();
  for (const auto* step : pending) {
    if (!is_pending_migration(applied, *step)) {
      NLOG_INFO(kLogTarget, "{} migration '{}' was applied meanwhile by another instance — skipping it", label,
                step->name());
      continue;
    }
    // The first failure ends the loop, because later steps may build on the schema the failed one
    // should have made.
    if (auto r = co_await apply_migration(*step, label, db, applied_at); !r) co_return r;
  }
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace

// `label` is held by value in the coroutine, and the helpers view that copy. `db` and `steps` are
// references and must stay alive until the awaitable has finished.
boost::asio::awaitable<Result<void, error::DispatcherError>> run_migrations(MigrationConnection& db,
                                                                           std::string label,
                                                                           const MigrationList& steps,
                                                                           bool skip) {
  // Must come before applied_versions(), which needs the table on a fresh database. It also comes
  // before begin(), so the table stays in place when the run is later rolled back.
  if (auto r = co_await db.ensure_bookkeeping_table(); !r) {
    co_return unexpected(migration_error(label, "migration table setup failed", r.error()));
  }
  auto rows = co_await db.applied_versions();
  if (!rows) co_return unexpected(migration_error(label, "could not read applied migrations", rows.error()));
  const Names applied(rows->begin(), rows->end());

  NLOG_INFO(kLogTarget, "--- {} migration status ---", label);
  for (const auto& step : steps) {
    NLOG_INFO(kLogTarget, "  {} : {}", step->name(), applied.contains(step->name()) ? "applied" : "pending");
  }
  NLOG_INFO(kLogTarget, "--- end {} migration status ---", label);

  // A recorded version without a step gives a warning and nothing more, so an older build can
  // still start on a database that a newer one has migrated.
  const auto names = collect_migration_names(steps);
  for (const auto& version : applied) {
    if (!names.contains(version)) {
      NLOG_WARN(kLogTarget,
                "{} migration '{}' is applied in the database but has no module in this build (rolled back "
                "release or newer database?) — ignoring it",
                label, version);
    }
  }

  // Checked after the table setup and the status report, so a skipped run still creates the table
  // and shows what is pending.
  if (skip) {
    NLOG_INFO(kLogTarget, "{} migrations skipped by configuration", label);
    co_return Result<void, error::DispatcherError>{};
  }
  auto pending = collect_pending_migrations(steps, applied);
  // Leaving here means an up-to-date database never takes the migration lock.
  if (pending.empty()) {
    NLOG_INFO(kLogTarget, "No pending {} migrations", label);
    co_return Result<void, error::DispatcherError>{};
  }
  NLOG_INFO(kLogTarget, "Applying {} pending {} migrations", pending.size(), label);

  // When begin() fails there is no transaction to undo, so this path returns without rollback().
  if (auto r = co_await db.begin(); !r) {
    co_return unexpected(migration_error(label, "could not start migration transaction", r.error()));
  }
  // The result is kept rather than returned at once, because the rollback has to be awaited before
  // the error goes up.
  auto applied_all = co_await apply_pending(db, label, std::move(pending));
  if (!applied_all) {
    co_await db.rollback();
    co_return applied_all;
  }
  if (auto r = co_await db.commit(); !r) {
    // A failed commit can leave the transaction open; it is ended here before the connection is
    // let go.
    co_await db.rollback();
    co_return unexpected(migration_error(label, "could not commit migration transaction", r.error()));
  }
  NLOG_INFO(kLogTarget, "{} migrations applied successfully", label);
  co_return Result<void, error::DispatcherError>{};
}

// `conn` lives in this coroutine, and awaiting the inner run here keeps it alive until that run is
// over. Returning the inner awaitable unawaited would destroy the connection under it.
boost::asio::awaitable<Result<void, error::DispatcherError>> run_migrations(const db::PgPool& pool,
                                                                           std::string label,
                                                                           const MigrationList& steps,
                                                                           bool skip) {
  auto conn = co_await open_pg_migration_connection(pool);
  if (!conn) co_return unexpected(migration_error(label, "migration table setup failed", conn.error()));
  co_return co_await run_migrations(**conn, std::move(label), steps, skip);
}

boost::asio::awaitable<Result<void, error::DispatcherError>> run_migrations(const db::sqlite::SqlitePool& pool,
                                                                           std::string label,
                                                                           const MigrationList& steps,
                                                                           bool skip) {
  auto conn = co_await open_sqlite_migration_connection(pool);
  if (!conn) co_return unexpected(migration_error(label, "migration table setup failed", conn.error()));
  co_return co_await run_migrations(**conn, std::move(label), steps, skip);
}

}  // namespace ndd::init::migrate
