// Migration step z20261220_vm_migration_owner.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261220_vm_migration_owner {

// The owner column sits on vm.migration_state, a table that the rollback of
// z20260805_live_migration drops. This step must therefore be undone before that one, as IF EXISTS
// covers only the column.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261220_vm_migration_owner",
      .label = "z20261220_vm_migration_owner (PostgreSQL)",
      .target = "postgres_migrator::z20261220_vm_migration_owner",
      .files =
          {
            {"z20261220_vm_migration_owner/z20261220_vm_migration_owner.sql", ""},
          },
      .rollback = {
        "ALTER TABLE vm.migration_state DROP COLUMN IF EXISTS owner",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261220_vm_migration_owner
