/*
 * Turns one disk object of a node's report into changes to its physical_disk row.
 * store_inventory_disk parses the object, then in turn clears the online mark if none is reported,
 * upserts the row, sets the mark and sets the role. SerialLessModels must have seen the whole
 * report before the first disk is stored, because it decides which disks cannot be told apart. The
 * result tells how the upsert went; failures of the mark or the role are only logged.
 */
#include "db/entities/node/disk_inventory.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"
#include "db/entities/node/inventory_json.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::node {

namespace {

std::optional<std::string> non_empty_text(const nlohmann::json& object, std::string_view key) {
  auto text = json_text_or_empty(object, key);
  if (text.empty()) return std::nullopt;
  return text;
}

struct ReportedDisk {
  std::string model;
  std::string serial;
  std::int64_t size = 0;
  std::string device;
  std::optional<std::string> vdev_guid;
  std::optional<std::string> pool_guid;
  std::optional<std::string> pool_name;
  std::optional<std::string> used;
  std::optional<std::string> ctl_device;
};

// The guids are kept as text and cast to numeric by the upsert. A zfs member that is missing or
// not an object leaves all pool fields empty, which stores NULL over earlier values.
ReportedDisk read_disk(const nlohmann::json& disk) {
  ReportedDisk d;
  d.model = json_text_or_empty(disk, "model");
  d.serial = json_text_or_empty(disk, "serial");
  d.size = json_i64_or(disk, "size", 0);
  d.device = json_text_or_empty(disk, "device");
  if (disk.is_object()) {
    if (auto zfs = disk.find("zfs"); zfs != disk.end() && zfs->is_object()) {
      if (auto pg = zfs->find("pool_guid"); pg != zfs->end()) d.pool_guid = json_id_text(*pg);
      // Without the pool's guid the vdev and the pool name say nothing the row can keep.
      if (d.pool_guid) {
        if (auto vg = zfs->find("vdev_guid"); vg != zfs->end()) d.vdev_guid = json_id_text(*vg);
        if (auto pn = zfs->find("pool_name"); pn != zfs->end() && pn->is_string()) d.pool_name = pn->get<std::string>();
      }
    }
  }
  std::tie(d.used, d.ctl_device) = disk_used_and_ctl_device(disk);
  return d;
}

// Must match the name of the constraint in the database, since it is how a pool that is not
// recorded yet is told apart from other upsert failures.
constexpr std::string_view kPoolForeignKey = "physical_disk_pool_fkey";

}  // namespace

// A disk that has no model either is counted under the empty model name.
void SerialLessModels::add(const nlohmann::json& disk) {
  if (json_text_or_empty(disk, "serial").empty()) ++counts_[json_text_or_empty(disk, "model")];
}

// The map's key is std::string with the default hash, so the view has to be copied for the lookup.
std::uint32_t SerialLessModels::count(std::string_view model) const {
  auto it = counts_.find(std::string(model));
  return it == counts_.end() ? 0 : it->second;
}

std::pair<std::optional<std::string>, std::optional<std::string>> disk_used_and_ctl_device(
    const nlohmann::json& disk) {
  return {non_empty_text(disk, "used"), non_empty_text(disk, "ctl_device")};
}

Result<std::uint64_t, DbError> clear_disk_online_for_node(Tx& tx, std::int32_t node_id, std::string_view model,
                                                          std::string_view serial) {
  // Values are bound in the order of `set` and then `where`: the empty optional writes NULL to
  // ctl_serial, and the IsNotNull condition takes no value. That condition also leaves rows
  // without a mark alone, so the count is 0 when there was nothing to clear.
  static const std::string kClearDiskOnlineForNode = [] {
    const Assign set[] = {{"ctl_serial"}};
    const Where where[] = {{"node_id"}, {"model"}, {"serial"}, {"ctl_serial", Where::Op::IsNotNull}};
    return build_update(storage::kStoragePhysicalDisk, set, where);
  }();
  return rows_affected(tx, kClearDiskOnlineForNode, std::optional<std::string>(), node_id, model, serial);
}

// $12 to $20 repeat $3 to $11 in the same order, so a new column has to be added in both halves
// and in both halves of the argument list. Model and serial are the conflict key and are not
// updated.
constexpr std::string_view kUpsertPhysicalDisk =
    "INSERT INTO storage.physical_disk (model, serial, size, vdev_guid, vdev_pool_guid, vdev_pool_name, device, "
    "dev_index, enclosure_id, node_id, status) VALUES ($1, $2, $3, $4::numeric, $5::numeric, $6, $7, $8, $9, $10, "
    "$11) ON CONFLICT (model, serial) DO UPDATE SET size = $12, vdev_guid = $13::numeric, vdev_pool_guid = "
    "$14::numeric, vdev_pool_name = $15, device = $16, dev_index = $17, enclosure_id = $18, node_id = $19, status = "
    "$20, last_seen = now()";

DiskPassOutcome store_inventory_disk(Tx& tx, std::optional<std::string_view> enclosure_id, std::int64_t slot,
                                     std::int32_t node_id, std::int32_t status_id, const nlohmann::json& disk,
                                     const SerialLessModels& serial_less) {
  const ReportedDisk d = read_disk(disk);
  const auto& model = d.model;
  const auto& serial = d.serial;

  // Disks are keyed by model and serial: of several disks of one model without a serial, each
  // would overwrite the row of the one before.
  if (serial.empty()) {
    // Two disks of one model without serials give a count of 2 and are both skipped; a single one
    // gives 1 and is stored under an empty serial.
    if (const auto alike = serial_less.count(model); alike > 1) {
      NLOG_WARN(kLogTarget,
                "INV: disk without serial number skipped on node {} (model '{}', device '{}'): {} disks of that "
                "model were reported without one",
                node_id, model, d.device, alike);
      return DiskPassOutcome::Skipped;
    }
  }

  // This has to run before the upsert, which rewrites node_id. A disk last recorded on node 1 and
  // now reported by node 2 without a ctl_device keeps its mark here, because the row still says 1;
  // after the upsert it would match node 2 and lose it.
  if (!d.ctl_device) {
    if (auto r = clear_disk_online_for_node(tx, node_id, model, serial); !r) {
      NLOG_ERROR(kLogTarget, "INV: clear_disk_online_for_node error for ({}/{}): {}", model, serial, r.error());
    }
  }

  auto outcome = DiskPassOutcome::Written;
  const std::optional<std::string> enclosure =
      enclosure_id ? std::optional<std::string>(*enclosure_id) : std::nullopt;
  auto upsert = rows_affected(tx, kUpsertPhysicalDisk, model, serial, d.size, d.vdev_guid, d.pool_guid, d.pool_name,
                              d.device, slot, enclosure, node_id, status_id, d.size, d.vdev_guid, d.pool_guid,
                              d.pool_name, d.device, slot, enclosure, node_id, status_id);
  if (!upsert) {
    // The pass goes on after a failed upsert, as the row may exist from an earlier report and can
    // still take the mark and the role.
    outcome = DiskPassOutcome::UpsertFailed;
    // A disk of a pool the cluster has not recorded yet is expected while the pool is created.
    if (!is_foreign_key_violation_of(upsert.error(), kPoolForeignKey)) {
      NLOG_ERROR(kLogTarget, "DB error inserting physical_disk: {}", upsert.error());
    }
  }

  // Comes after the upsert so that a disk seen for the first time already has a row to mark.
  if (d.ctl_device) {
    if (auto r = storage::update_disk_online_by_key(tx, *d.ctl_device, model, serial); !r) {
      NLOG_ERROR(kLogTarget, "INV: update_disk_online_by_key error for ({}/{}): {}", model, serial, r.error());
    }
  }

  // The lookup has three results: an error, no id for an unknown role text, or an id. The first
  // two end the pass with the role unchanged, and the returned outcome still tells only about the
  // upsert.
  if (d.used) {
    auto lifecycle = storage::resolve_lifecycle_id(tx, *d.used);
    if (!lifecycle) {
      NLOG_ERROR(kLogTarget, "INV: resolve_lifecycle_id error for ({}/{}): {}", model, serial, lifecycle.error());
      return outcome;
    }
    if (!*lifecycle) {
      NLOG_WARN(kLogTarget, "INV: unknown disk role literal '{}' for ({}/{}), role left untouched", *d.used, model,
                serial);
      return outcome;
    }
    const bool spare = *d.used == storage::kDiskRoleSpare;
    if (auto r = storage::update_disk_role(tx, *lifecycle, spare, model, serial); !r) {
      NLOG_ERROR(kLogTarget, "INV: update_disk_role error for ({}/{}): {}", model, serial, r.error());
    }
  }
  return outcome;
}

}  // namespace ndd::db::entities::node
