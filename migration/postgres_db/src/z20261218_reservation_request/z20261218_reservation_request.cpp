// Migration step z20261218_reservation_request.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261218_reservation_request {

// The rollback drops rpc_id from two tables in separate entries, and the rows of both tables stay.
// The teardown_rpc_id column of root_dataset_assignment is a different one, removed by the
// rollback of z20261219_teardown_request.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261218_reservation_request",
      .label = "z20261218_reservation_request (PostgreSQL)",
      .target = "postgres_migrator::z20261218_reservation_request",
      .files =
          {
            {"z20261218_reservation_request/z20261218_reservation_request.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.root_dataset_assignment DROP COLUMN IF EXISTS rpc_id",
        "ALTER TABLE san.volume DROP COLUMN IF EXISTS rpc_id",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261218_reservation_request
