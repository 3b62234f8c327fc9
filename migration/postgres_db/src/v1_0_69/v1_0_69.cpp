// Migration step v1_0_69_vm_check_configuration.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_69 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // Everything in the rollback hangs on privilege 1114. Its grants, scopes and method links go
  // before the method, and the privilege row goes last, so no link row is left pointing at a
  // deleted one. The method is found by name, not by id, so renaming it elsewhere would leave it
  // behind here.
  return lib::make_file_step({
      .name = "v1_0_69_vm_check_configuration",
      .label = "v1_0_69 (PostgreSQL)",
      .target = "postgres_migrator::v1_0_69",
      .files =
          {
            {"v1_0_69/v1_0_69_000001_vm_check_configuration_rbac.sql", ""},
            {"v1_0_69/v1_0_69_000002_vm_check_config_event_types.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.role_privilege     WHERE privilege_id = 1114; DELETE FROM "
        "management.privilege_scope    WHERE privilege_id = 1114; DELETE FROM management.method_privilege   "
        "WHERE privilege_id = 1114; DELETE FROM management.method             WHERE name = "
        "'vm-check-configuration'; DELETE FROM management.privilege_category WHERE privilege_id = 1114; "
        "DELETE FROM management.privilege          WHERE id = 1114",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_69
