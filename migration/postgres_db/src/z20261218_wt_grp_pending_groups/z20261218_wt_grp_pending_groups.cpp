// Migration step z20261218_wt_grp_pending_groups.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261218_wt_grp_pending_groups {

// The rollback takes rpc_id off auth_group and initiator_group but keeps the groups themselves, so
// afterwards a row no longer shows which rpc_id it carried. Each table has its own entry, and IF
// EXISTS lets either column be absent already.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261218_wt_grp_pending_groups",
      .label = "z20261218_wt_grp_pending_groups (PostgreSQL)",
      .target = "postgres_migrator::z20261218_wt_grp_pending_groups",
      .files =
          {
            {"z20261218_wt_grp_pending_groups/z20261218_wt_grp_pending_groups.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.auth_group DROP COLUMN IF EXISTS rpc_id",
        "ALTER TABLE san.initiator_group DROP COLUMN IF EXISTS rpc_id",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261218_wt_grp_pending_groups
