// Migration step v1_0_49_password_validation.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_49 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The later step v1_0_64 adds password_hmac back in its own rollback, so undoing newest first
  // brings the column back before this statement drops it. IF EXISTS covers a column that is
  // already absent.
  return lib::make_file_step({
      .name = "v1_0_49_password_validation",
      .label = "v1_0_49_password_validation (PostgreSQL)",
      .target = "postgres_migrator::v1_0_49",
      .files =
          {
            {"v1_0_49/v1_0_49_000001_password_validation.sql", ""},
          },
      .rollback = {
        "ALTER TABLE auth_creds.asswords DROP COLUMN IF EXISTS password_hmac",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_49
