// Migration step v1_0_51_temp_token.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_51 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback joins two literals into one string that drops the temp_token table and then the
  // must_change_password column. Users keep their rows but lose that flag, and IF EXISTS tolerates
  // either object being gone.
  return lib::make_file_step({
      .name = "v1_0_51_temp_token",
      .label = "v1_0_51_temp_token (PostgreSQL)",
      .target = "postgres_migrator::v1_0_51",
      .files =
          {
            {"v1_0_51/v1_0_51_000001_temp_token.sql", ""},
          },
      .rollback = {
        "DROP TABLE IF EXISTS management.temp_token;ALTER TABLE management.an_user DROP COLUMN IF EXISTS "
        "must_change_password;",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_51
