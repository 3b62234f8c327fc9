// Migration step v1_0_56_vm_last_node.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_56 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // IF EXISTS guards only the column: vm.machine itself must still exist, or the ALTER fails. The
  // machine rows stay, while their last_node values are lost for good.
  return lib::make_file_step({
      .name = "v1_0_56_vm_last_node",
      .label = "v1_0_56_vm_last_node (PostgreSQL)",
      .target = "postgres_migrator::v1_0_56",
      .files =
          {
            {"v1_0_56/v1_0_56_000001_vm_last_node.sql", ""},
          },
      .rollback = {
        "ALTER TABLE vm.machine DROP COLUMN IF EXISTS last_node;",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_56
