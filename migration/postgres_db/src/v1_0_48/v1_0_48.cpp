// Migration step v1_0_48_auth_security_settings.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_48 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback drops the table with all its rows, so stored settings do not survive it. IF
  // EXISTS lets it succeed when the table is already gone.
  return lib::make_file_step({
      .name = "v1_0_48_auth_security_settings",
      .label = "v1_0_48_auth_security_settings (PostgreSQL)",
      .target = "postgres_migrator::v1_0_48",
      .files =
          {
            {"v1_0_48/v1_0_48_000001_auth_security_settings.sql", ""},
          },
      .rollback = {
        "DROP TABLE IF EXISTS management.auth_security_settings",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_48
