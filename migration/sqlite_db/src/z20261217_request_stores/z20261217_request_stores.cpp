// The request stores' additions to the store database: the send-receive port of an open VM agent
// request.
#include "init/migrate/file_step.hpp"
#include "sqlite_db/src/lib/sqlite_migrator.hpp"

namespace ndd::migration::sqlite_db::z20261217_request_stores {

// Builds the migration step that pairs one SQL script on vireq_store with the statements that take
// its columns out again. The script is found by relative path through the shared SQLite loader;
// the loader's first argument is unused.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  auto loader = [](std::string_view, std::string_view relative) {
    return lib::load_sqlite_migration_sql(lib::kDirVariable, relative);
  };
  // Rollback drops two columns, not a table, so the rows of vireq_store stay. SQLite has no IF
  // EXISTS for a column: each statement needs its column present.
  return std::make_unique<init::migrate::FileStep>(
      init::migrate::StepDef{
          .name = "z20261217_request_stores",
          .label = "z20261217_request_stores (SQLite)",
          .target = "sqlite_migrator::z20261217_request_stores",
          .files =
              {
                  {"z20261217_request_stores/z20261217_000001_vireq_store_snd_rcv_port.sql", ""},
              },
          .rollback =
              {
                  "ALTER TABLE vireq_store DROP COLUMN snd_rcv_port",
                  "ALTER TABLE vireq_store DROP COLUMN snd_rcv_node_id",
              },
          .no_rollback_warning = "",
      },
      loader, init::migrate::SqlRunMode::SplitStatements);
}

}  // namespace ndd::migration::sqlite_db::z20261217_request_stores
