// Migration step z20261219_pending_lun_mappings.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261219_pending_lun_mappings {

// Undoing the step keeps the rows of san.lun_mapping and loses only their rpc_id values. A mapping
// that carried an rpc_id then looks the same as one that had none.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261219_pending_lun_mappings",
      .label = "z20261219_pending_lun_mappings (PostgreSQL)",
      .target = "postgres_migrator::z20261219_pending_lun_mappings",
      .files =
          {
            {"z20261219_pending_lun_mappings/z20261219_pending_lun_mappings.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.lun_mapping DROP COLUMN IF EXISTS rpc_id",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261219_pending_lun_mappings
