// Migration step z20261217_access.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261217_access {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261217_access",
      .label = "z20261217_access (PostgreSQL)",
      .target = "postgres_migrator::z20261217_access",
      .files =
          {
            {"z20261217_access/z20261217_access.sql", ""},
          },
      // Events that share a time stamp cannot go back under the old key: all but the first of
      // each time stamp are dropped.
      .rollback = {
        "DROP INDEX IF EXISTS management.auth_event_log_ts_idx",
        "ALTER TABLE management.auth_event_log DROP CONSTRAINT IF EXISTS auth_event_log_pkey",
        "DELETE FROM management.auth_event_log a USING management.auth_event_log b "
        "WHERE a.ts = b.ts AND a.entry_id > b.entry_id",
        "ALTER TABLE management.auth_event_log DROP COLUMN IF EXISTS entry_id",
        "ALTER TABLE management.auth_event_log ADD CONSTRAINT auth_event_log_pkey PRIMARY KEY (ts)",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261217_access
