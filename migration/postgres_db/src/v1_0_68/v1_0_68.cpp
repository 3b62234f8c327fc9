// Migration step v1_0_68_san_target_rbac.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_68 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback is a single string that removes rows from the outside in: grants, scopes and
  // method links first, then methods and category links, then the privileges, and category 13
  // after them. This order keeps referencing rows from outliving what they point to. The id list
  // has gaps, for example 13008, and must not be turned into a range. Scopes are deleted for 13010
  // and 13011 alone. Privileges 13012 to 13028 are removed by the rollback of v3_0_4, which leaves
  // category 13 for this one.
  return lib::make_file_step({
      .name = "v1_0_68_san_target_rbac",
      .label = "v1_0_68 (PostgreSQL)",
      .target = "postgres_migrator::v1_0_68",
      .files =
          {
            {"v1_0_68/v1_0_68_000001_san_target_rbac.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.role_privilege WHERE privilege_id IN (13000, 13004, 13005, 13006, 13007, "
        "13009, 13010, 13011); DELETE FROM management.privilege_scope WHERE privilege_id IN (13010, 13011); "
        "DELETE FROM management.method_privilege WHERE privilege_id IN (13000, 13004, 13005, 13006, 13007, "
        "13009, 13010, 13011); DELETE FROM management.method WHERE name IN ( 'vdc-storage-enable', "
        "'iscsi-portal-group-create', 'iscsi-portal-group-delete', 'iscsi-portal-group-get', "
        "'iscsi-portal-group-list', 'vdc-storage-iscsi-configure', 'vdc-storage-get', 'vdc-storage-list'); "
        "DELETE FROM management.privilege_category WHERE privilege_id IN (13000, 13004, 13005, 13006, 13007, "
        "13009, 13010, 13011); DELETE FROM management.privilege WHERE id IN (13000, 13004, 13005, 13006, "
        "13007, 13009, 13010, 13011); DELETE FROM management.category WHERE id = 13; DELETE FROM "
        "management.cluster_options WHERE an_option = 'feature.unified_storage'; ALTER TABLE "
        "san.portal_group DROP COLUMN IF EXISTS pool",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_68
