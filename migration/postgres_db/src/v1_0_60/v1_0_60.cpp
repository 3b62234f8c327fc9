// Migration step v1_0_60_rbac_custom_roles.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_60 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // There are no undo statements, so the warning text is set in their place. The {} in both
  // messages is a format placeholder and has to stay when the wording is changed.
  return lib::make_file_step({
      .name = "v1_0_60_rbac_custom_roles",
      .label = "v1_0_60_rbac_custom_roles (PostgreSQL)",
      .target = "postgres_migrator::v1_0_60",
      .files =
          {
            {"v1_0_60/v1_0_60_000001_rbac_custom_roles.sql", "{}: custom roles applied"},
          },
      .rollback = {},
      .no_rollback_warning = "{}: rollback is not supported for custom roles migration",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_60
