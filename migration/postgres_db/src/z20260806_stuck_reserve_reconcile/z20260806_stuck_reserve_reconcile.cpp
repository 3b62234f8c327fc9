// Migration step z20260806_stuck_reserve_reconcile.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260806_stuck_reserve_reconcile {

// The rollback drops one column, and the reserved_at values go with it; applying the step again
// cannot bring them back. IF EXISTS covers a column that is already gone, but the table itself
// must still exist.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20260806_stuck_reserve_reconcile",
      .label = "z20260806_stuck_reserve_reconcile (PostgreSQL)",
      .target = "postgres_migrator::z20260806_stuck_reserve_reconcile",
      .files =
          {
            {"z20260806_stuck_reserve_reconcile/z20260806_stuck_reserve_reconcile.sql", ""},
          },
      .rollback = {
        "ALTER TABLE san.root_dataset_assignment DROP COLUMN IF EXISTS reserved_at",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260806_stuck_reserve_reconcile
