// Migration step v1_0_50_user_lock.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_50 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback is one string with three ALTER statements: adjacent literals join where no comma
  // stands between them. The semicolons inside the text separate the statements, and the attempt
  // counts and lock times held in these columns are lost.
  return lib::make_file_step({
      .name = "v1_0_50_user_lock",
      .label = "v1_0_50_user_lock (PostgreSQL)",
      .target = "postgres_migrator::v1_0_50",
      .files =
          {
            {"v1_0_50/v1_0_50_000001_user_lock.sql", ""},
          },
      .rollback = {
        "ALTER TABLE management.an_user DROP COLUMN IF EXISTS failed_login_attempts;ALTER TABLE "
        "management.an_user DROP COLUMN IF EXISTS first_failed_at;ALTER TABLE management.an_user DROP COLUMN "
        "IF EXISTS locked_until;",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_50
