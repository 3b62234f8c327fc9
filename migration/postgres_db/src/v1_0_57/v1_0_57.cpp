// Migration step v1_0_57_vm_nvme.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_57 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // Applied after v1_0_59 despite the lower number, as the migration list sets it. The rollback
  // removes the nvme column from every machine row, and its values cannot be recovered.
  return lib::make_file_step({
      .name = "v1_0_57_vm_nvme",
      .label = "v1_0_57_vm_nvme (PostgreSQL)",
      .target = "postgres_migrator::v1_0_57",
      .files =
          {
            {"v1_0_57/v1_0_57_000001_vm_nvme.sql", ""},
          },
      .rollback = {
        "ALTER TABLE vm.machine DROP COLUMN IF EXISTS nvme;",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_57
