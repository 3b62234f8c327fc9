// The image-import queue and the service lifecycle marker of the store database.
#include "init/migrate/file_step.hpp"
#include "sqlite_db/src/lib/sqlite_migrator.hpp"

namespace ndd::migration::sqlite_db::v3_0_5 {

// Builds a file-driven migration step from two SQL scripts and the three DROP TABLE statements
// that undo them. The loader ignores its first argument and hands the script's relative path, with
// lib::kDirVariable, to the shared SQLite loader.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  auto loader = [](std::string_view, std::string_view relative) {
    return lib::load_sqlite_migration_sql(lib::kDirVariable, relative);
  };
  // IF EXISTS lets the rollback run through even when only some of the tables were created.
  return std::make_unique<init::migrate::FileStep>(
      init::migrate::StepDef{
          .name = "v3_0_5",
          .label = "v3_0_5 (SQLite)",
          .target = "sqlite_migrator::v3_0_5",
          .files =
              {
                  {"v3_0_5/v3_0_5_000010_image_import_store.sql", ""},
                  {"v3_0_5/v3_0_5_000012_service_state.sql", ""},
              },
          .rollback =
              {
                  "DROP TABLE IF EXISTS service_state",
                  "DROP TABLE IF EXISTS image_import_store",
                  "DROP TABLE IF EXISTS image_dependencies_store",
              },
          .no_rollback_warning = "",
      },
      loader, init::migrate::SqlRunMode::SplitStatements);
}

}  // namespace ndd::migration::sqlite_db::v3_0_5
