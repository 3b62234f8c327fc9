// Migration step z20261220_image_import_run.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261220_image_import_run {

// The rollback drops two tables with their rows, so the record of import runs and the epoch are
// lost for good. Neither DROP uses CASCADE, so an object that depends on one of them stops it.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261220_image_import_run",
      .label = "z20261220_image_import_run (PostgreSQL)",
      .target = "postgres_migrator::z20261220_image_import_run",
      .files =
          {
            {"z20261220_image_import_run/z20261220_image_import_run.sql", ""},
          },
      .rollback = {
        "DROP TABLE IF EXISTS vm.image_import_epoch",
        "DROP TABLE IF EXISTS vm.image_import_run",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261220_image_import_run
