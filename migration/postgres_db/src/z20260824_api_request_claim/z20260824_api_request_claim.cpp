// Migration step z20260824_api_request_claim.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260824_api_request_claim {

// The rollback drops the whole claim table with its rows. Rollbacks of later steps that alter this
// table, such as z20261218_request_claim_owner, must come first, because their ALTER TABLE needs
// it to exist.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20260824_api_request_claim",
      .label = "z20260824_api_request_claim (PostgreSQL)",
      .target = "postgres_migrator::z20260824_api_request_claim",
      .files =
          {
            {"z20260824_api_request_claim/z20260824_api_request_claim.sql", ""},
          },
      .rollback = {
        "DROP TABLE IF EXISTS management.api_request_claim",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260824_api_request_claim
