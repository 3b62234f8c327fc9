// Migration step z20260805_live_migration.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260805_live_migration {

// The rollback removes privilege 1113 with the method vm-migrate-status, and privilege 1607 with
// vm-migrate. For each pair the linking rows go first and the privilege row last, so nothing is
// left pointing at a deleted id. Role grants of these two privileges are deleted whoever added
// them.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // method_privilege rows are found through a lookup of the method by name, so that delete has to
  // come before the method row goes; afterwards the lookup gives null and matches nothing.
  // Dropping the two vm tables discards their rows.
  return lib::make_file_step({
      .name = "z20260805_live_migration",
      .label = "z20260805_live_migration (PostgreSQL)",
      .target = "postgres_migrator::z20260805_live_migration",
      .files =
          {
            {"z20260805_live_migration/z20260805_live_migration.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.role_privilege   WHERE privilege_id = 1113; DELETE FROM "
        "management.privilege_scope  WHERE privilege_id = 1113; DELETE FROM management.method_privilege "
        "WHERE method_id = (SELECT id FROM management.method WHERE name = 'vm-migrate-status'); DELETE FROM "
        "management.method           WHERE name = 'vm-migrate-status'; DELETE FROM "
        "management.privilege_category WHERE privilege_id = 1113; DELETE FROM management.privilege         "
        "WHERE id = 1113; DELETE FROM management.role_privilege   WHERE privilege_id = 1607; DELETE FROM "
        "management.privilege_scope  WHERE privilege_id = 1607; DELETE FROM management.method_privilege "
        "WHERE method_id = (SELECT id FROM management.method WHERE name = 'vm-migrate'); DELETE FROM "
        "management.method           WHERE name = 'vm-migrate'; DELETE FROM management.privilege_category "
        "WHERE privilege_id = 1607; DELETE FROM management.privilege         WHERE id = 1607; DELETE FROM "
        "vm.status WHERE id IN (20, 21); DROP TABLE IF EXISTS vm.migration_port; DROP TABLE IF EXISTS "
        "vm.migration_state",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260805_live_migration
