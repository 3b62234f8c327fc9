// Migration step z20261219_teardown_portal_groups.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261219_teardown_portal_groups {

// The rollback removes only teardown_portal_groups. The teardown_state column on the same table
// belongs to the rollback of z20260813_storage_teardown_state, so undoing this step alone leaves
// that state in place.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261219_teardown_portal_groups",
      .label = "z20261219_teardown_portal_groups (PostgreSQL)",
      .target = "postgres_migrator::z20261219_teardown_portal_groups",
      .files =
          {
            {"z20261219_teardown_portal_groups/z20261219_teardown_portal_groups.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.root_dataset_assignment DROP COLUMN IF EXISTS teardown_portal_groups",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261219_teardown_portal_groups
