// Migration step v1_0_64_qinq_networks.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_64 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback entries are separate strings, index work first. A unique index on vlan_id alone
  // can be built only while no two networks share a vlan_id: two rows with VLAN 100 and different
  // qinq_id values would make it fail. The last entry recreates password_hmac with NULL in every
  // row, since the old values are gone.
  return lib::make_file_step({
      .name = "v1_0_64_qinq_networks",
      .label = "v1_0_64 (PostgreSQL)",
      .target = "postgres_migrator::v1_0_64",
      .files =
          {
            {"v1_0_64/v1_0_64_000001_drop_password_hmac.sql", ""},
            {"v1_0_64/v1_0_64_000002_add_qinq_id.sql", ""},
          },
      .rollback = {
        "DROP INDEX IF EXISTS network.network_vlan_qinq_unique",
        "DROP INDEX IF EXISTS network.network_vlan_unique_no_qinq",
        "CREATE UNIQUE INDEX network_vlan_unique ON network.network_instance USING btree (vlan_id)",
        "DELETE FROM network.network_type WHERE id = 4",
        "ALTER TABLE network.network_instance DROP COLUMN IF EXISTS qinq_id",
        "ALTER TABLE auth_creds.asswords ADD COLUMN IF NOT EXISTS password_hmac VARCHAR(96) DEFAULT NULL",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_64
