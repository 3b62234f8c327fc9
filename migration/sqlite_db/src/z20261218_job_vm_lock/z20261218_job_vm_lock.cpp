// The job store's record of a VM lock its request took.
#include "init/migrate/file_step.hpp"
#include "sqlite_db/src/lib/sqlite_migrator.hpp"

namespace ndd::migration::sqlite_db::z20261218_job_vm_lock {

// Builds a migration step of one SQL script for job_store and one rollback statement, with the
// script text fetched through the shared SQLite loader by its relative path.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  auto loader = [](std::string_view, std::string_view relative) {
    return lib::load_sqlite_migration_sql(lib::kDirVariable, relative);
  };
  // Undoing the step removes only the vm_locked column and its values; the jobs themselves remain.
  // The statement fails in SQLite if the column is not there.
  return std::make_unique<init::migrate::FileStep>(
      init::migrate::StepDef{
          .name = "z20261218_job_vm_lock",
          .label = "z20261218_job_vm_lock (SQLite)",
          .target = "sqlite_migrator::z20261218_job_vm_lock",
          .files =
              {
                  {"z20261218_job_vm_lock/z20261218_000001_job_store_vm_locked.sql", ""},
              },
          .rollback =
              {
                  "ALTER TABLE job_store DROP COLUMN vm_locked",
              },
          .no_rollback_warning = "",
      },
      loader, init::migrate::SqlRunMode::SplitStatements);
}

}  // namespace ndd::migration::sqlite_db::z20261218_job_vm_lock
