// Migration step z20260812_cluster_network_privilege.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260812_cluster_network_privilege {

// The rollback clears the rows that refer to privilege 2004 before the privilege itself, so no
// grant outlives it. Methods are unlinked by privilege id, which leaves the method rows in place
// and removes each link to 2004, whichever method holds it.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20260812_cluster_network_privilege",
      .label = "z20260812_cluster_network_privilege (PostgreSQL)",
      .target = "postgres_migrator::z20260812_cluster_network_privilege",
      .files =
          {
            {"z20260812_cluster_network_privilege/z20260812_cluster_network_privilege.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.role_privilege WHERE privilege_id = 2004; DELETE FROM "
        "management.method_privilege WHERE privilege_id = 2004; DELETE FROM management.privilege_category "
        "WHERE privilege_id = 2004; DELETE FROM management.privilege WHERE id = 2004;",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260812_cluster_network_privilege
