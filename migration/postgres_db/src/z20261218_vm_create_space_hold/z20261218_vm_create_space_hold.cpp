// Migration step z20261218_vm_create_space_hold.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261218_vm_create_space_hold {

// Undoing the step drops the table together with the holds recorded in it. The DROP has no
// CASCADE, so PostgreSQL refuses it while another object, such as a foreign key or a view, depends
// on the table.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261218_vm_create_space_hold",
      .label = "z20261218_vm_create_space_hold (PostgreSQL)",
      .target = "postgres_migrator::z20261218_vm_create_space_hold",
      .files =
          {
            {"z20261218_vm_create_space_hold/z20261218_vm_create_space_hold.sql", ""},
          },
      .rollback = {
        "DROP TABLE IF EXISTS vm.create_space_hold",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261218_vm_create_space_hold
