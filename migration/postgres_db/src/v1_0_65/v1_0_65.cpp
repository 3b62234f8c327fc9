// Migration step v1_0_65_placement_and_rbac.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_65 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback undoes the second file before the first, both in one string. It takes privilege
  // 3033 away from role 2 only; the privilege itself and other roles' grants stay. Dropping
  // placement_settings discards its rows.
  return lib::make_file_step({
      .name = "v1_0_65_placement_and_rbac",
      .label = "v1_0_65 (PostgreSQL)",
      .target = "postgres_migrator::v1_0_65",
      .files =
          {
            {"v1_0_65/v1_0_65_000001_placement_settings.sql", ""},
            {"v1_0_65/v1_0_65_000002_vdcadmin_view_own_edge_rules.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.role_privilege WHERE role_id = 2 AND privilege_id = 3033; DROP TABLE IF "
        "EXISTS management.placement_settings",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_65
