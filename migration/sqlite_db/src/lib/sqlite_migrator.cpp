/*
 * Builds the ordered list of SQLite migration steps and supplies the loader that reads their SQL
 * text. A step is only constructed here; the initial one calls the loader when its up() runs.
 */
#include "sqlite_db/src/lib/sqlite_migrator.hpp"

#include "init/migrate/sets.hpp"
#include "init/migrate/sql_file.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init::migrate {

// The initial schema comes first and the dated steps follow in date order, so a new step belongs
// at the end.
MigrationList SqliteMigrator::migrations() {
  MigrationList steps;
  steps.push_back(migration::sqlite_db::initial::make_step());
  steps.push_back(migration::sqlite_db::v3_0_5::make_step());
  steps.push_back(migration::sqlite_db::z20261217_request_stores::make_step());
  steps.push_back(migration::sqlite_db::z20261218_job_vm_lock::make_step());
  steps.push_back(migration::sqlite_db::z20261219_reply_mark_store::make_step());
  return steps;
}

}  // namespace ndd::init::migrate

namespace ndd::migration::sqlite_db::lib {

Result<std::string, db::DbError> load_sqlite_migration_sql(std::string_view variable, std::string_view relative_path) {
  auto dir = init::migrate::migrations_dir(variable);
  // An unset variable therefore shows up when a step loads its file, not when the list is built.
  if (!dir) return unexpected(db::DbError::other(fmt::format("{} environment variable is not set", variable)));
  const auto path = init::migrate::join_migration_path(*dir, relative_path);
  NLOG_INFO(kLogTarget, "loading SQLite migration SQL from {}", path);
  auto text = init::migrate::read_utf8_file(path);
  if (!text) {
    return unexpected(db::DbError::other(fmt::format("Failed to read migration file {}: {}", path, text.error())));
  }
  // Moves the string out of the local result instead of copying it.
  return std::move(*text);
}

}  // namespace ndd::migration::sqlite_db::lib
