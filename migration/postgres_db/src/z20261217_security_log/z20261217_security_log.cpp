// Migration step z20261217_security_log.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261217_security_log {

// The rollback only loosens rules: it removes a named constraint and lets record_hash be null
// again. The column, its values and the log rows stay. Applying NOT NULL again later would fail if
// null hashes had been written in between.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261217_security_log",
      .label = "z20261217_security_log (PostgreSQL)",
      .target = "postgres_migrator::z20261217_security_log",
      .files =
          {
            {"z20261217_security_log/z20261217_security_log.sql", ""},
          },
      .rollback = {
        "ALTER TABLE security.security_event_log DROP CONSTRAINT IF EXISTS security_event_log_record_hash_present",
        "ALTER TABLE security.security_event_log ALTER COLUMN record_hash DROP NOT NULL",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261217_security_log
