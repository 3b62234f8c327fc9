// Migration step z20260812_rbac_scope_consistency.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260812_rbac_scope_consistency {

// The rollback pairs privileges 7111 to 7114 with every scope attribute through a CROSS JOIN: with
// three attributes and all four privileges present, that is twelve rows. An id that is not in
// management.privilege adds none.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // ON CONFLICT DO NOTHING lets pairs that already exist stand. The final DELETE removes all scope
  // rows of 1104 and 2002, including any added by other means.
  return lib::make_file_step({
      .name = "z20260812_rbac_scope_consistency",
      .label = "z20260812_rbac_scope_consistency (PostgreSQL)",
      .target = "postgres_migrator::z20260812_rbac_scope_consistency",
      .files =
          {
            {"z20260812_rbac_scope_consistency/z20260812_rbac_scope_consistency.sql", ""},
          },
      .rollback = {
        "INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT p.id, sa.id FROM "
        "management.privilege p CROSS JOIN management.scope_attribute sa WHERE p.id IN (7111, 7112, 7113, "
        "7114) ON CONFLICT DO NOTHING; INSERT INTO management.method_privilege (method_id, privilege_id) "
        "SELECT m.id, 12000 FROM management.method m WHERE m.name = 'vm-profiles' ON CONFLICT DO NOTHING; "
        "DELETE FROM management.privilege_scope WHERE privilege_id IN (1104, 2002);",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260812_rbac_scope_consistency
