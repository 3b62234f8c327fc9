// Migration step z20261218_request_claim_owner.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261218_request_claim_owner {

// Both columns go in a single ALTER TABLE, so they are dropped together or not at all. IF EXISTS
// guards the columns, not the table, so this must run before z20260824_api_request_claim is
// undone.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261218_request_claim_owner",
      .label = "z20261218_request_claim_owner (PostgreSQL)",
      .target = "postgres_migrator::z20261218_request_claim_owner",
      .files =
          {
            {"z20261218_request_claim_owner/z20261218_request_claim_owner.sql", ""},
          },
      .rollback = {
        "ALTER TABLE management.api_request_claim DROP COLUMN IF EXISTS nonce, DROP COLUMN IF EXISTS instance",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261218_request_claim_owner
