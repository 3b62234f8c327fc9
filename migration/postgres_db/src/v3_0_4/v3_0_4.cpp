// Migration step v3_0_4.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v3_0_4 {

// The four rollback entries run opposite to the file list: feature gate, role 2 grants, IPv6
// columns, then unified storage. The second entry takes privileges 13006 and 13007 from role 2
// only, because the privileges themselves belong to v1_0_68. File numbers have gaps (1, 4, 5, 7),
// and a file is loaded only if it is listed. Some literals break inside a name: "'isc" followed by
// "si-target-set-auth'" joins to 'iscsi-target-set-auth', so a space or comma added at such a
// break would change the SQL.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // In the last rollback entry, rows without a guid are deleted before SET NOT NULL, which fails
  // on NULLs, and the old primary key is dropped before (guid, vdc) becomes the new one, as a
  // table can have only one. The auth_group column of san.target goes before the san.auth_group
  // table, and san.lun_mapping before san.volume, because a plain DROP TABLE is refused while
  // another table's foreign key points at it. Sequences follow their tables. Privilege 1009 stays;
  // it loses only its role 2 grant and its attr_id 1 scope.
  return lib::make_file_step({
      .name = "v3_0_4",
      .label = "v3_0_4 (PostgreSQL)",
      .target = "postgres_migrator::v3_0_4",
      .files =
          {
            {"v3_0_4/v3_0_4_000001_vdc_unified_storage.sql", ""},
            {"v3_0_4/v3_0_4_000004_network_instance_ipv6.sql", ""},
            {"v3_0_4/v3_0_4_000005_vdc_admin_portal_group_read_rbac.sql", ""},
            {"v3_0_4/v3_0_4_000007_edge_feature_gate.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.cluster_options WHERE an_option = 'feature.edge'; DELETE FROM "
        "security.security_event_type WHERE code = 'feature.gate-denied'",
        "DELETE FROM management.role_privilege WHERE role_id = 2 AND privilege_id IN (13006, 13007)",
        "DROP TABLE IF EXISTS network.ippool_reserved_v6; ALTER TABLE network.network_instance DROP "
        "CONSTRAINT IF EXISTS chk_at_least_one_cidr; ALTER TABLE network.network_instance DROP COLUMN IF "
        "EXISTS default_gw_v6; ALTER TABLE network.network_instance DROP COLUMN IF EXISTS net_cidr_v6",
        "ALTER TABLE san.root_dataset_assignment DROP CONSTRAINT IF EXISTS "
        "root_dataset_assignment_fs_name_key; ALTER TABLE san.root_dataset_assignment DROP CONSTRAINT IF "
        "EXISTS root_dataset_assignment_guid_key; ALTER TABLE san.root_dataset_assignment DROP CONSTRAINT IF "
        "EXISTS root_dataset_assignment_pkey; DELETE FROM san.root_dataset_assignment WHERE guid IS NULL; "
        "ALTER TABLE san.root_dataset_assignment ALTER COLUMN guid SET NOT NULL; ALTER TABLE "
        "san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_pkey PRIMARY KEY (guid, vdc); "
        "ALTER TABLE san.root_dataset_assignment DROP COLUMN IF EXISTS fs_name; DELETE FROM "
        "management.role_privilege   WHERE privilege_id IN (13027,13028); DELETE FROM "
        "management.privilege_scope  WHERE privilege_id IN (13027,13028); DELETE FROM "
        "management.method_privilege WHERE privilege_id IN (13027,13028); DELETE FROM management.method      "
        "     WHERE name IN ('iscsi-auth-group-delete','vdc-volume-delete'); DELETE FROM "
        "management.privilege_category WHERE privilege_id IN (13027,13028); DELETE FROM management.privilege "
        "        WHERE id IN (13027,13028); DELETE FROM management.role_privilege   WHERE privilege_id = "
        "13026; DELETE FROM management.privilege_scope  WHERE privilege_id = 13026; DELETE FROM "
        "management.method_privilege WHERE privilege_id = 13026; DELETE FROM management.method           "
        "WHERE name = 'vdc-storage-iscsi-get'; DELETE FROM management.privilege_category WHERE privilege_id "
        "= 13026; DELETE FROM management.privilege         WHERE id = 13026; DELETE FROM "
        "management.role_privilege   WHERE privilege_id IN (13021,13022,13023,13024,13025); DELETE FROM "
        "management.privilege_scope  WHERE privilege_id IN (13021,13022,13023,13024,13025); DELETE FROM "
        "management.method_privilege WHERE privilege_id IN (13021,13022,13023,13024,13025); DELETE FROM "
        "management.method           WHERE name IN "
        "('iscsi-auth-group-list','iscsi-auth-group-get','iscsi-auth-group-create','iscsi-auth-group-set','isc"
        "si-target-set-auth'); DELETE FROM management.privilege_category WHERE privilege_id IN "
        "(13021,13022,13023,13024,13025); DELETE FROM management.privilege         WHERE id IN "
        "(13021,13022,13023,13024,13025); ALTER TABLE san.target DROP CONSTRAINT IF EXISTS "
        "target_auth_group_fkey; ALTER TABLE san.target DROP COLUMN IF EXISTS auth_group; DROP TABLE IF "
        "EXISTS san.auth_secret; DROP TABLE IF EXISTS san.auth_group; DROP SEQUENCE IF EXISTS "
        "san.auth_group_id_seq; DELETE FROM management.role_privilege   WHERE privilege_id = 13020; DELETE "
        "FROM management.privilege_scope  WHERE privilege_id = 13020; DELETE FROM "
        "management.method_privilege WHERE privilege_id = 13020; DELETE FROM management.method           "
        "WHERE name = 'vdc-volume-get'; DELETE FROM management.privilege_category WHERE privilege_id = "
        "13020; DELETE FROM management.privilege         WHERE id = 13020; DELETE FROM "
        "management.role_privilege   WHERE role_id = 2 AND privilege_id = 1009; DELETE FROM "
        "management.privilege_scope  WHERE privilege_id = 1009 AND attr_id = 1; DROP TABLE IF EXISTS "
        "san.lun_mapping; DELETE FROM management.role_privilege   WHERE privilege_id IN (13018,13019); "
        "DELETE FROM management.privilege_scope  WHERE privilege_id IN (13018,13019); DELETE FROM "
        "management.method_privilege WHERE privilege_id IN (13018,13019); DELETE FROM management.method      "
        "     WHERE name IN ('vdc-volume-map','vdc-volume-unmap'); DELETE FROM management.privilege_category "
        "WHERE privilege_id IN (13018,13019); DELETE FROM management.privilege         WHERE id IN "
        "(13018,13019); DELETE FROM management.role_privilege   WHERE privilege_id IN "
        "(13013,13014,13015,13016,13017); DELETE FROM management.privilege_scope  WHERE privilege_id IN "
        "(13013,13014,13015,13016,13017); DELETE FROM management.method_privilege WHERE privilege_id IN "
        "(13013,13014,13015,13016,13017); DELETE FROM management.method           WHERE name IN "
        "('iscsi-initiator-group-list','iscsi-initiator-group-get','iscsi-initiator-group-create','iscsi-initi"
        "ator-group-set','iscsi-initiator-group-delete'); DELETE FROM management.privilege_category WHERE "
        "privilege_id IN (13013,13014,13015,13016,13017); DELETE FROM management.privilege         WHERE id "
        "IN (13013,13014,13015,13016,13017); DROP TABLE IF EXISTS san.initiator_group_network; ALTER TABLE "
        "san.initiator_group DROP CONSTRAINT IF EXISTS initiator_group_vdc_name_key; ALTER TABLE "
        "san.initiator_group DROP CONSTRAINT IF EXISTS initiator_group_vdc_fkey; DROP INDEX IF EXISTS "
        "san.initiator_group_vdc_idx; ALTER TABLE san.initiator_group DROP COLUMN IF EXISTS vdc; DELETE FROM "
        "management.role_privilege   WHERE privilege_id = 13012; DELETE FROM management.privilege_scope  "
        "WHERE privilege_id = 13012; DELETE FROM management.method_privilege WHERE privilege_id = 13012; "
        "DELETE FROM management.method           WHERE name = 'vdc-create-volume'; DELETE FROM "
        "management.privilege_category WHERE privilege_id = 13012; DELETE FROM management.privilege         "
        "WHERE id = 13012; DROP TABLE IF EXISTS san.volume; DROP SEQUENCE IF EXISTS san.volume_id_seq",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v3_0_4
