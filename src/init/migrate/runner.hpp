// The migration runner: brings one database up to the schema of the build, recording applied
// steps in seaql_migrations and applying the pending ones in list order in one transaction.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"
#include "init/migrate/step.hpp"

namespace ndd::db {
class PgPool;
namespace sqlite {
class SqlitePool;
}
}  // namespace ndd::db

namespace ndd::init::migrate {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::migrate";

// Key of the transaction-level advisory lock that serialises migration runs on one PostgreSQL
// database ("NIVMIGRT" in ASCII).
inline constexpr std::int64_t kMigrationAdvisoryLockKey = 0x4E49564D49475254LL;

// Runs one migration run over `db`. `label` names the database in every log line and error.
boost::asio::awaitable<Result<void, error::DispatcherError>> run_migrations(MigrationConnection& db,
                                                                           std::string label,
                                                                           const MigrationList& steps,
                                                                           bool skip);

// The same on a connection of its own taken from the pool for the run.
boost::asio::awaitable<Result<void, error::DispatcherError>> run_migrations(const db::PgPool& pool,
                                                                           std::string label,
                                                                           const MigrationList& steps,
                                                                           bool skip);
boost::asio::awaitable<Result<void, error::DispatcherError>> run_migrations(const db::sqlite::SqlitePool& pool,
                                                                           std::string label,
                                                                           const MigrationList& steps,
                                                                           bool skip);

// Applies one step through `manager` and records it with `applied_at`.
boost::asio::awaitable<Result<void, error::DispatcherError>> apply_migration(const MigrationStep& step,
                                                                            std::string_view label,
                                                                            MigrationConnection& manager,
                                                                            std::int64_t applied_at);

// Logs "{label}: {detail}: {error}" at ERROR and returns it as a MigrationError.
error::DispatcherError migration_error(std::string_view label, std::string_view detail, const db::DbError& error);

std::set<std::string, std::less<>> collect_migration_names(const MigrationList& steps);
bool is_pending_migration(const std::set<std::string, std::less<>>& applied, const MigrationStep& step);
// The steps whose names are not applied, in list order.
std::vector<const MigrationStep*> collect_pending_migrations(const MigrationList& steps,
                                                            const std::set<std::string, std::less<>>& applied);

// Seconds since the Unix epoch, 0 for a clock set before it.
std::int64_t migration_timestamp();

}  // namespace ndd::init::migrate
