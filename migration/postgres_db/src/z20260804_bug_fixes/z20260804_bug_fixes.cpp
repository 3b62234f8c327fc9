// Migration step z20260804_bug_fixes.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260804_bug_fixes {

// Describes the step as data and leaves the running to make_file_step. The rollback drops one
// column and one index, and rebuilds the foreign key on network_id with no ON DELETE clause, so
// deleting a network_instance that is still referenced is refused.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // Dropping and re-adding the constraint share one entry because the name must be free before it
  // can be added again. The ADD also checks existing rows and fails on a network_id without a
  // match.
  return lib::make_file_step({
      .name = "z20260804_bug_fixes",
      .label = "z20260804_bug_fixes (PostgreSQL)",
      .target = "postgres_migrator::z20260804_bug_fixes",
      .files =
          {
            {"z20260804_bug_fixes/z20260804_bug_fixes.sql", ""},
          },
      .rollback = {
        "ALTER TABLE vm.status_map DROP COLUMN IF EXISTS observed_at",
        "ALTER TABLE ONLY network.ippool_reserved_v6 DROP CONSTRAINT IF EXISTS "
        "ippool_reserved_v6_network_id_fkey; ALTER TABLE ONLY network.ippool_reserved_v6 ADD CONSTRAINT "
        "ippool_reserved_v6_network_id_fkey FOREIGN KEY (network_id) REFERENCES network.network_instance(id)",
        "DROP INDEX IF EXISTS management.api_request_unreplied_ts_idx",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260804_bug_fixes
