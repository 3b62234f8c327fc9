// Migration step v1_0_63_security_event_log.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_63 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // Two files with separate messages, so the log shows how far the step came: the event log first,
  // then the RBAC seed. With no rollback statements given, the warning text is filled in.
  return lib::make_file_step({
      .name = "v1_0_63_security_event_log",
      .label = "v1_0_63_security_event_log (PostgreSQL)",
      .target = "postgres_migrator::v1_0_63",
      .files =
          {
            {"v1_0_63/v1_0_63_000001_security_event_log.sql", "{}: security event log applied"},
            {"v1_0_63/v1_0_63_000002_security_rbac.sql", "{}: security RBAC seed applied"},
          },
      .rollback = {},
      .no_rollback_warning = "{}: rollback is not supported for security event log migration",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_63
