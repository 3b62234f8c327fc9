/*
 * Carries out the database side of rolling a VM back to a snapshot, in two steps.
 * vm_restore_cfg_from_snapshot puts back the stored configuration and disk sizes, and removes held
 * NICs recorded by later snapshots. purge_vm_snapshots then deletes those later snapshots,
 * releases the ports held by the restored one and removes dropped disks. The restore has to come
 * first, because it finds the NICs through snapshot rows that the purge deletes. Both can run
 * several statements and stop at the first error, so the caller's transaction has to cover them as
 * a whole.
 */
#include "db/entities/vm/restore.hpp"

#include <string_view>

#include <nivaro_observability/log.hpp>
#include <nlohmann/json.hpp>

#include "db/tx.hpp"
#include "core/integer.hpp"

namespace ndd::db::entities::vm {

// The final UPDATE keeps the VM's own values when the snapshot stored no configuration.
constexpr std::string_view kRestoreCfgFromSnapshot = R"sql(WITH orig_cfg AS (
    SELECT cpus, ram, name, description FROM vm.snap_cfg_holder WHERE vm_id=$1 AND guid=$2 LIMIT 1
),
restore_held_disks AS (
    UPDATE vm.disk_assignment SET on_hold=false WHERE machine_id=$3 AND disk_guid IN (
        SELECT da.disk_guid
        FROM vm.disk_assignment da, vm.disk_holds dh, vm.snapshot_assignment sa
        WHERE sa.machine_id=$4 AND sa.guid=$5 AND sa.guid=dh.snap_id AND dh.disk_guid=da.disk_guid AND da.on_hold
    )
),
nics_held_in_future AS (
    SELECT port_id
    FROM vm.snap_cfg_holder c, network.vale_port p
    WHERE p.id=c.port_id AND c.vm_id=$6 AND p.on_hold
        AND c.guid IN (SELECT guid FROM vm.snapshot_assignment WHERE crtime > (SELECT crtime FROM vm.snapshot_assignment WHERE guid=$7))
),
delete_held_nic_assignment AS (
    DELETE FROM vm.vale_port_assignment WHERE on_hold AND machine_id=$8 AND port_id IN (SELECT port_id FROM nics_held_in_future)
),
delete_held_allocations AS (
    DELETE FROM network.ippool_port_allocations WHERE on_hold AND port IN (SELECT port_id FROM nics_held_in_future)
    RETURNING port, address
),
delete_held_blockaddr AS (
    DELETE FROM network.ippool_blockaddr
    WHERE (network_id, an_address) IN (
        SELECT vp.network_id, da.address
        FROM delete_held_allocations da
        JOIN network.vale_port vp ON vp.id = da.port
        JOIN network.network_instance n ON n.id = vp.network_id
        WHERE n.ext_managed_ippool = true
    )
),
delete_helds_of_future AS (
    DELETE FROM vm.snap_cfg_holder WHERE port_id IN (SELECT port_id FROM nics_held_in_future)
),
delete_held_vale_port AS (
    DELETE FROM network.vale_port WHERE on_hold AND id IN (SELECT port_id FROM nics_held_in_future)
)
UPDATE vm.machine m SET (cpu_count, memory_count, name, description) = (
    SELECT cpus, ram, name, description FROM orig_cfg
    UNION ALL
    SELECT m.cpu_count, m.memory_count, m.name, m.description WHERE NOT EXISTS (SELECT 1 FROM orig_cfg)
), status = 1, modified = now() WHERE m.id = $9 RETURNING cpu_count, memory_count, name, description)sql";

// Only a disk of the VM rolled back, on hold or not.
constexpr std::string_view kRestoreVolumeSize =
    "UPDATE storage.dataset SET volsize=$1 WHERE guid=$2 AND guid IN (SELECT disk_guid FROM vm.disk_assignment "
    "WHERE machine_id=$3)";

// If snap_guid matches no snapshot, the comparison with its crtime is NULL, so no NIC is removed
// and the VM keeps its own configuration. The VM's status is set to 1 either way.
Result<void, DbError> vm_restore_cfg_from_snapshot(Tx& tx, VmId vm_id, const std::string& snap_guid,
                                                   const nlohmann::json& volume_sizes) {
  const std::string guid = decimal_or_zero(snap_guid);
  NLOG_DEBUG(kLogTarget, "Rollback: restoring config of VM id=={}; snap guid=={}", vm_id, guid);
  auto restored = decoding([&]() -> Result<void, DbError> {
    // Each use has its own parameter: $2, $5 and $7 are the snapshot guid, the other six the VM
    // id. PostgreSQL runs all WITH steps against the tables as they stood at the start, so the
    // holder rows are still visible to the steps that look up ports while another step deletes
    // them.
    auto rows = tx.query(kRestoreCfgFromSnapshot, vm_id, guid, vm_id, vm_id, guid, vm_id, guid, vm_id, vm_id);
    if (!rows) return unexpected(rows.error());
    // The returned values serve the log only, but a column that does not decode still fails the
    // restore. A missing VM gives no row and is not an error.
    if (auto row = rows->first()) {
      const auto cpus = row->get<std::optional<std::int32_t>>("cpu_count");
      const auto ram = row->get<std::optional<std::int64_t>>("memory_count");
      const auto name = row->get<std::optional<std::string>>("name");
      const auto description = row->get<std::optional<std::string>>("description");
      NLOG_DEBUG(kLogTarget, "vm_id {}: restored cpus=={}; ram=={}; name=={}; description=={}", vm_id,
                 cpus ? std::to_string(*cpus) : std::string(), ram ? std::to_string(*ram) : std::string(),
                 name.value_or("<NULL>"), description.value_or("<NULL>"));
    }
    return {};
  });
  if (!restored) return restored;

  // Anything but an object, such as JSON null, means there are no sizes to restore and counts as
  // success.
  if (!volume_sizes.is_object()) return {};
  // The object's keys come in ascending text order.
  for (const auto& [key, value] : volume_sizes.items()) {
    // One bad entry does not stop the rest: with {"12": 1073741824, "15": "x"} volume 12 is
    // resized and 15 is skipped with a warning.
    const auto size = core::json_value_as_i64(value);
    if (!size) {
      NLOG_WARN(kLogTarget, "Skipping volume {}: size {} is not an integer", key, value.dump());
      continue;
    }
    NLOG_DEBUG(kLogTarget, "Restoring original size of volume {} to {} bytes", key, *size);
    // A key that is not a disk of this VM changes no row and is not an error.
    if (auto r = tx.execute(kRestoreVolumeSize, *size, decimal_or_zero(key), vm_id); !r) return unexpected(r.error());
  }
  return {};
}

// The held ports are the restored snapshot's own holders of this VM.
constexpr std::string_view kPurgeVmSnapshots = R"sql(WITH delete_assignment AS (
    DELETE FROM vm.snapshot_assignment WHERE machine_id = $1 AND extract(epoch FROM crtime) > $2 RETURNING guid
),
held_ports AS (
    SELECT port_id FROM vm.snap_cfg_holder WHERE guid = $3 AND vm_id = $1
),
release_port_holds AS (
    UPDATE network.vale_port SET on_hold=false WHERE id IN (SELECT port_id FROM held_ports)
),
release_ipp AS (
    UPDATE network.ippool_port_allocations SET on_hold=false WHERE port IN (SELECT port_id FROM held_ports)
),
release_port_assignment AS (
    UPDATE vm.vale_port_assignment SET on_hold=false WHERE port_id IN (SELECT port_id FROM held_ports)
),
delete_snap_holds AS (
    DELETE FROM vm.snap_cfg_holder WHERE guid IN (SELECT guid FROM delete_assignment)
),
delete_disk_holds AS (
    DELETE FROM vm.disk_holds WHERE snap_id IN (SELECT guid FROM delete_assignment)
)
DELETE FROM storage.dataset WHERE type=2 AND guid IN (SELECT guid FROM delete_assignment))sql";

// The dataset goes only with this VM's assignment of it.
constexpr std::string_view kPurgeDroppedDisk = R"sql(WITH delete_assignment AS (
    DELETE FROM vm.disk_assignment WHERE machine_id=$1 AND disk_guid=$2 RETURNING disk_guid
)
DELETE FROM storage.dataset WHERE type=3 AND guid IN (SELECT disk_guid FROM delete_assignment))sql";

// Lower bound for a plausible crtime, in seconds since the epoch like the extract(epoch ...) it is
// compared with. A crtime of 0 would otherwise match every snapshot of the VM taken after 1970.
constexpr std::int64_t kEarliestSnapshotTime = 1586706785;

// `drops` maps disk guids to names. Deletion is strictly by time: a snapshot taken exactly at
// crtime stays and one taken 60 seconds later goes, so crtime should be that of the restored
// snapshot.
Result<void, DbError> purge_vm_snapshots(Tx& tx, VmId vm_id, std::int64_t crtime, const std::string& snap_guid,
                                         const nlohmann::json& drops) {
  // Nothing is purged in this case, neither snapshots nor dropped disks, yet the call succeeds;
  // only the warning shows it.
  if (crtime < kEarliestSnapshotTime) {
    NLOG_WARN(kLogTarget, "purge_vm_snapshots: Bad time (crtime={})", crtime);
    return {};
  }
  const std::string guid = decimal_or_zero(snap_guid);
  NLOG_DEBUG(kLogTarget, "Rollback completion: snap guid=={}; crtime=={}", guid, crtime);
  // The first step hands the deleted guids on through RETURNING, the way the other steps learn
  // which holders, disk holds and datasets to delete. The port releases use the restored
  // snapshot's guid instead.
  if (auto r = tx.execute(kPurgeVmSnapshots, vm_id, crtime, guid); !r) return unexpected(r.error());
  if (!drops.is_object()) return {};
  for (const auto& [key, value] : drops.items()) {
    // The name is only for the log: a value that is not a string gives an empty name and the disk
    // is still purged.
    const std::string disk_name = value.is_string() ? value.get<std::string>() : std::string();
    NLOG_DEBUG(kLogTarget, "Purging a tale from the future: {} ({})", disk_name, key);
    auto r = tx.execute(kPurgeDroppedDisk, vm_id, decimal_or_zero(key));
    if (!r) return unexpected(r.error());
    // The count is of deleted datasets, not of assignments. Zero is a warning and not a failure,
    // so a disk already purged by an earlier call does not block the remaining ones.
    if (r->affected_rows() == 0) {
      NLOG_WARN(kLogTarget, "Skipping volume {} ({}): no disk of VM {}", disk_name, key, vm_id);
      continue;
    }
    NLOG_DEBUG(kLogTarget, "volume {} ({}) has been purged", disk_name, key);
  }
  return {};
}

}  // namespace ndd::db::entities::vm
