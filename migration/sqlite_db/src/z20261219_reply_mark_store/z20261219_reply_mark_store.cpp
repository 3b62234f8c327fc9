// The replied marks an orderly stop kept for the next start.
#include "init/migrate/file_step.hpp"
#include "sqlite_db/src/lib/sqlite_migrator.hpp"

namespace ndd::migration::sqlite_db::z20261219_reply_mark_store {

// Builds a migration step from one SQL script and the DROP TABLE that reverses it, reading the
// script through the shared SQLite loader from its relative path.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  auto loader = [](std::string_view, std::string_view relative) {
    return lib::load_sqlite_migration_sql(lib::kDirVariable, relative);
  };
  // Rolling back discards the whole reply_mark_store table with any marks still in it. Thanks to
  // IF EXISTS it also succeeds when the table was never created.
  return std::make_unique<init::migrate::FileStep>(
      init::migrate::StepDef{
          .name = "z20261219_reply_mark_store",
          .label = "z20261219_reply_mark_store (SQLite)",
          .target = "sqlite_migrator::z20261219_reply_mark_store",
          .files =
              {
                  {"z20261219_reply_mark_store/z20261219_000001_reply_mark_store.sql", ""},
              },
          .rollback =
              {
                  "DROP TABLE IF EXISTS reply_mark_store",
              },
          .no_rollback_warning = "",
      },
      loader, init::migrate::SqlRunMode::SplitStatements);
}

}  // namespace ndd::migration::sqlite_db::z20261219_reply_mark_store
