// Migration step z20261217_request_claim_purge.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261217_request_claim_purge {

// The trigger is listed before its function because PostgreSQL refuses to drop a function that a
// trigger still uses. The trigger sits on management.api_request, so the rollback touches neither
// the rows of that table nor those of the claim table.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261217_request_claim_purge",
      .label = "z20261217_request_claim_purge (PostgreSQL)",
      .target = "postgres_migrator::z20261217_request_claim_purge",
      .files =
          {
            {"z20261217_request_claim_purge/z20261217_request_claim_purge.sql", ""},
          },
      .rollback = {
        "DROP TRIGGER IF EXISTS api_request_claim_purge ON management.api_request",
        "DROP FUNCTION IF EXISTS management.api_request_claim_purge()",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261217_request_claim_purge
