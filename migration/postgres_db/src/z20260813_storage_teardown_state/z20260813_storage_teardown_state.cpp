// Migration step z20260813_storage_teardown_state.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260813_storage_teardown_state {

// Undoing this step discards the teardown_state of each assignment while the assignment rows stay.
// PostgreSQL also drops indexes that use the column, so they need no entry of their own here.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20260813_storage_teardown_state",
      .label = "z20260813_storage_teardown_state (PostgreSQL)",
      .target = "postgres_migrator::z20260813_storage_teardown_state",
      .files =
          {
            {"z20260813_storage_teardown_state/z20260813_storage_teardown_state.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.root_dataset_assignment DROP COLUMN IF EXISTS teardown_state",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260813_storage_teardown_state
