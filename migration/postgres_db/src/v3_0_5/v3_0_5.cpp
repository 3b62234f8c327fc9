// Migration step v3_0_5.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v3_0_5 {

// Eleven rollback entries cover nine files, starting with the newest. The image entry fills empty
// os_name values with 6 before SET NOT NULL, which would otherwise fail, and removes the library
// links and the library_id column before dropping vm.os_library. The vms-clone entry finds its
// method_privilege rows through the method's name, so they must go before the method row, or the
// lookup returns nothing. Literals also break inside names here: "vm.console_c" and
// "onnect_failed" join to vm.console_connect_failed, so nothing may be inserted between them.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // One rollback entry turns vm.os_profile ids back into integers. Profiles without a
  // deprecated_id get one from a sequence set to the maximum plus one; with false as third
  // argument that value is handed out first, so a maximum of 12 gives 13, and an empty table
  // starts at 1. This precedes the copy into vm.machine, which would otherwise store NULL for
  // those profiles. The foreign key is dropped before the primary key it depends on, and the old
  // id column before deprecated_id takes its name. Edges_profile_id is then set to '105'.
  return lib::make_file_step({
      .name = "v3_0_5",
      .label = "v3_0_5 (PostgreSQL)",
      .target = "postgres_migrator::v3_0_5",
      .files =
          {
            {"v3_0_5/v3_0_5_000001_os_security_event_types.sql", ""},
            {"v3_0_5/v3_0_5_000008_disk_lifecycle.sql", ""},
            {"v3_0_5/v3_0_5_000009_vms_clone.sql", ""},
            {"v3_0_5/v3_0_5_000010_image_import.sql", ""},
            {"v3_0_5/v3_0_5_000011_cluster_read_methods_rbac.sql", ""},
            {"v3_0_5/v3_0_5_000012_service_lifecycle_event_types.sql", ""},
            {"v3_0_5/v3_0_5_000015_backup_rbac.sql", ""},
            {"v3_0_5/v3_0_5_000016_backup_dataset_rbac.sql", ""},
            {"v3_0_5/v3_0_5_000017_os_console_event_types.sql", ""},
          },
      .rollback = {
        "DELETE FROM security.security_event_type WHERE code IN "
        "('os.boot','os.shutdown','os.shutdown_unclean','os.kernel_panic','vm.console_connected','vm.console_c"
        "onnect_failed')",
        "DELETE FROM management.role_privilege   WHERE privilege_id = 14002; DELETE FROM "
        "management.method_privilege WHERE privilege_id = 14002; DELETE FROM management.method           "
        "WHERE name IN ('backup-dataset-create', 'backup-dataset-receive', 'backup-dataset-send', "
        "'backup-snapshot-remove', 'backup-dataset-remove'); DELETE FROM management.privilege_category WHERE "
        "privilege_id = 14002; DELETE FROM management.privilege         WHERE id = 14002",
        "DELETE FROM management.cluster_options  WHERE an_option = 'feature.backup'; DELETE FROM "
        "management.role_privilege   WHERE privilege_id IN (14000, 14001); DELETE FROM "
        "management.privilege_scope  WHERE privilege_id = 14000; DELETE FROM management.method_privilege "
        "WHERE privilege_id IN (14000, 14001); DELETE FROM management.method           WHERE name IN "
        "('vm-backup-send', 'vm-backup-restore'); DELETE FROM management.privilege_category WHERE "
        "privilege_id IN (14000, 14001); DELETE FROM management.privilege         WHERE id IN (14000, 14001)",
        "DELETE FROM security.security_event_type WHERE code = 'system.service_stopped_unclean'",
        "DELETE FROM management.role_privilege WHERE privilege_id = 13030; DELETE FROM "
        "management.method_privilege WHERE privilege_id = 13030; DELETE FROM management.method WHERE name = "
        "'cluster-storage-overview'; DELETE FROM management.privilege_category WHERE privilege_id = 13030; "
        "DELETE FROM management.privilege WHERE id = 13030; DELETE FROM management.role_privilege WHERE "
        "privilege_id = 13029; DELETE FROM management.method_privilege WHERE privilege_id = 13029; DELETE "
        "FROM management.method WHERE name = 'cluster-list-volumes'; DELETE FROM "
        "management.privilege_category WHERE privilege_id = 13029; DELETE FROM management.privilege WHERE id "
        "= 13029;",
        "DELETE FROM management.role_privilege WHERE privilege_id IN (4200, 4201, 4202, 4203, 4204, 4205, "
        "4206); DELETE FROM management.privilege_scope WHERE privilege_id IN (4200, 4201, 4202, 4203, 4204, "
        "4205, 4206); DELETE FROM management.method_privilege WHERE privilege_id IN (4200, 4201, 4202, 4203, "
        "4204, 4205, 4206); DELETE FROM management.method WHERE name IN ('os-library-set', "
        "'os-library-list', 'os-library-sync', 'golden-images-list', 'os-image-import', "
        "'golden-image-clones', 'golden-image-remove'); DELETE FROM management.privilege_category WHERE "
        "privilege_id IN (4200, 4201, 4202, 4203, 4204, 4205, 4206); DELETE FROM management.privilege WHERE "
        "id IN (4200, 4201, 4202, 4203, 4204, 4205, 4206); DELETE FROM management.category WHERE id = 14; "
        "DELETE FROM security.security_event_type WHERE code IN ('config.library_registered', "
        "'config.library_sync_initiated', 'config.library_synced', 'config.library_sync_failed', "
        "'config.image_import_initiated', 'config.image_imported', 'config.image_import_partial', "
        "'config.image_import_failed', 'integrity.image_sha256_mismatch', "
        "'config.image_dependencies_viewed', 'config.image_remove_initiated', 'config.image_removed', "
        "'config.image_remove_partial', 'config.image_remove_failed', "
        "'config.image_remove_blocked_dependencies', 'auth.image_library_access_denied'); DROP INDEX IF "
        "EXISTS vm.machine_os_profile_idx; UPDATE vm.os_profile SET os_name = 6 WHERE os_name IS NULL; ALTER "
        "TABLE vm.os_profile ALTER COLUMN os_name SET NOT NULL; DROP TABLE IF EXISTS vm.link_image_vdc; DROP "
        "TABLE IF EXISTS vm.link_library_vdc; DROP INDEX IF EXISTS vm.os_profile_owner_vdc_idx; ALTER TABLE "
        "vm.os_profile DROP CONSTRAINT IF EXISTS os_profile_source_key; ALTER TABLE vm.os_profile DROP "
        "CONSTRAINT IF EXISTS os_profile_state_check; ALTER TABLE vm.os_profile DROP CONSTRAINT IF EXISTS "
        "os_profile_progress_pct_check; ALTER TABLE vm.os_profile DROP CONSTRAINT IF EXISTS "
        "os_profile_owner_vdc_fkey; ALTER TABLE vm.os_profile DROP CONSTRAINT IF EXISTS "
        "os_profile_library_id_fkey; ALTER TABLE vm.os_profile DROP COLUMN IF EXISTS version, DROP COLUMN IF "
        "EXISTS state, DROP COLUMN IF EXISTS per_pool_status, DROP COLUMN IF EXISTS sha256, DROP COLUMN IF "
        "EXISTS net_link_pattern, DROP COLUMN IF EXISTS zero_based_link, DROP COLUMN IF EXISTS "
        "default_shell, DROP COLUMN IF EXISTS is_cluster_shared, DROP COLUMN IF EXISTS owner_vdc, DROP "
        "COLUMN IF EXISTS library_id, DROP COLUMN IF EXISTS item_name, DROP COLUMN IF EXISTS size, DROP "
        "COLUMN IF EXISTS progress_pct, DROP COLUMN IF EXISTS fail_reason, DROP COLUMN IF EXISTS fail_error, "
        "DROP COLUMN IF EXISTS download_bytes_done; DROP TABLE IF EXISTS vm.os_library; DROP SEQUENCE IF "
        "EXISTS vm.os_library_id_seq",
        "ALTER TABLE vm.machine    DROP CONSTRAINT IF EXISTS machine_os_profile_fkey; ALTER TABLE "
        "vm.os_profile DROP CONSTRAINT IF EXISTS os_profile_pkey; ALTER TABLE vm.os_profile ALTER COLUMN id "
        "DROP DEFAULT; CREATE SEQUENCE IF NOT EXISTS vm.os_profile_id_seq AS integer; SELECT "
        "setval('vm.os_profile_id_seq', COALESCE((SELECT max(deprecated_id) FROM vm.os_profile), 0) + 1, "
        "false); UPDATE vm.os_profile SET deprecated_id = nextval('vm.os_profile_id_seq') WHERE "
        "deprecated_id IS NULL; ALTER TABLE vm.machine ADD COLUMN os_profile_int integer; UPDATE vm.machine "
        "m SET os_profile_int = p.deprecated_id FROM vm.os_profile p WHERE m.os_profile = p.id; ALTER TABLE "
        "vm.machine    DROP COLUMN os_profile; ALTER TABLE vm.machine    RENAME COLUMN os_profile_int TO "
        "os_profile; ALTER TABLE vm.os_profile DROP COLUMN id; ALTER TABLE vm.os_profile RENAME COLUMN "
        "deprecated_id TO id; ALTER TABLE vm.os_profile ALTER COLUMN id SET NOT NULL; ALTER TABLE "
        "vm.os_profile ALTER COLUMN id SET DEFAULT nextval('vm.os_profile_id_seq'); ALTER SEQUENCE "
        "vm.os_profile_id_seq OWNED BY vm.os_profile.id; ALTER TABLE vm.os_profile ADD CONSTRAINT "
        "os_profile_pkey PRIMARY KEY (id); ALTER TABLE vm.machine ADD CONSTRAINT machine_os_profile_fkey "
        "FOREIGN KEY (os_profile) REFERENCES vm.os_profile(id); UPDATE management.cluster_options SET value "
        "= '105' WHERE an_option = 'Edges_profile_id'",
        "DELETE FROM management.method_privilege WHERE method_id = (SELECT id FROM management.method WHERE "
        "name = 'vms-clone'); DELETE FROM management.method WHERE name = 'vms-clone'; DROP INDEX IF EXISTS "
        "vm.machine_cloned_from_idx; ALTER TABLE vm.machine DROP COLUMN IF EXISTS cloned_from",
        "DELETE FROM management.role_privilege   WHERE privilege_id IN (5203,5204,5205,5206); DELETE FROM "
        "management.method_privilege WHERE privilege_id IN (5203,5204,5205,5206); DELETE FROM "
        "management.method           WHERE name IN "
        "('pd-spare','pd-unspare','pd-use','pd-unuse','pd-replace','pd-info','pd-pools-status'); DELETE FROM "
        "management.privilege_category WHERE privilege_id IN (5203,5204,5205,5206); DELETE FROM "
        "management.privilege         WHERE id IN (5203,5204,5205,5206)",
        "ALTER TABLE storage.physical_disk DROP COLUMN IF EXISTS lifecycle, DROP COLUMN IF EXISTS "
        "ctl_serial, DROP COLUMN IF EXISTS spare_magic; DROP TABLE IF EXISTS storage.disk_lifecycle_map",
        "DELETE FROM security.security_event_type WHERE code IN "
        "('os.ssh_login_success','os.ssh_login_failure','os.sysctl_changed','os.user_local_created','os.user_l"
        "ocal_deleted')",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v3_0_5
