// Migration step z20261219_teardown_request.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261219_teardown_request {

// The rollback drops teardown_rpc_id and leaves rpc_id on the same table alone, since that column
// is handled by z20261218_reservation_request. The two names must not be mixed up when editing
// either step.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261219_teardown_request",
      .label = "z20261219_teardown_request (PostgreSQL)",
      .target = "postgres_migrator::z20261219_teardown_request",
      .files =
          {
            {"z20261219_teardown_request/z20261219_teardown_request.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.root_dataset_assignment DROP COLUMN IF EXISTS teardown_rpc_id",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261219_teardown_request
