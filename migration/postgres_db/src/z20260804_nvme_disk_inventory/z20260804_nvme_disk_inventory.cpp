// Migration step z20260804_nvme_disk_inventory.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20260804_nvme_disk_inventory {

// The three rollback entries depend on their order: create the placeholder enclosures, point the
// disks at them, then forbid nulls. SET NOT NULL fails if even one disk still has a null
// enclosure_id.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // DISTINCT gives one 'nvme' enclosure per node, so three disks without an enclosure on two nodes
  // yield two rows. ON CONFLICT keeps a row that is already there.
  return lib::make_file_step({
      .name = "z20260804_nvme_disk_inventory",
      .label = "z20260804_nvme_disk_inventory (PostgreSQL)",
      .target = "postgres_migrator::z20260804_nvme_disk_inventory",
      .files =
          {
            {"z20260804_nvme_disk_inventory/z20260804_nvme_disk_inventory.sql", ""},
          },
      .rollback = {
        "INSERT INTO storage.enclosure (id, name, device, node_id) SELECT DISTINCT 'nvme', 'NVMe (no SES "
        "enclosure)', '', pd.node_id FROM storage.physical_disk pd WHERE pd.enclosure_id IS NULL ON CONFLICT "
        "(id, node_id) DO NOTHING",
        "UPDATE storage.physical_disk SET enclosure_id = 'nvme' WHERE enclosure_id IS NULL",
        "ALTER TABLE storage.physical_disk ALTER COLUMN enclosure_id SET NOT NULL",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20260804_nvme_disk_inventory
