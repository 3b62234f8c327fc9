// Physical disks (storage.physical_disk, keyed by model and serial) and the dictionaries of
// their health status and role: lookups by device and by online mark, role and online-mark
// updates. The online mark (ctl_serial) holds the identifier under which the disk's node serves
// it; NULL means the disk is not online.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::storage {

inline constexpr ColumnDecl kStoragePhysicalDiskColumns[] = {
    {"model"},     {"serial"},     {"size"},      {"vdev_guid"}, {"vdev_pool_guid"}, {"vdev_pool_name"},
    {"device"},    {"dev_index"},  {"enclosure_id"}, {"node_id"}, {"status"},         {"created"},
    {"last_seen"}, {"led_uid"},    {"led_fault"}, {"lifecycle"}, {"ctl_serial"},     {"spare_magic"},
};
inline constexpr std::string_view kStoragePhysicalDiskKey[] = {"model", "serial"};
inline constexpr TableDecl kStoragePhysicalDisk{"storage", "physical_disk", kStoragePhysicalDiskColumns,
                                                kStoragePhysicalDiskKey};

inline constexpr ColumnDecl kIdNameColumns[] = {{"id"}, {"name"}};
inline constexpr std::string_view kIdKey[] = {"id"};
inline constexpr TableDecl kStorageDiskStatusMap{"storage", "disk_status_map", kIdNameColumns, kIdKey};
inline constexpr TableDecl kStorageDiskLifecycleMap{"storage", "disk_lifecycle_map", kIdNameColumns, kIdKey};

// The role names the program itself gives.
inline constexpr std::string_view kDiskRoleSpare = "SPARE";
inline constexpr std::string_view kDiskRoleZfsPool = "ZFS-POOL";

struct StoragePhysicalDiskRow {
  std::string model;
  std::string serial;
  std::int64_t size = 0;
  std::optional<Decimal> vdev_guid;
  std::optional<Decimal> vdev_pool_guid;
  std::optional<std::string> vdev_pool_name;
  std::string device;
  std::int64_t dev_index = 0;
  std::optional<std::string> enclosure_id;
  std::int32_t node_id = 0;
  std::int32_t status = 0;
  Timestamp created{};
  Timestamp last_seen{};
  std::optional<bool> led_uid;
  std::optional<bool> led_fault;
  std::optional<std::int32_t> lifecycle;
  std::optional<std::string> ctl_serial;
  bool spare_magic = false;

  static Result<StoragePhysicalDiskRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct StorageDiskStatusMapRow {
  std::int32_t id = 0;
  std::string name;
  static Result<StorageDiskStatusMapRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct StorageDiskLifecycleMapRow {
  std::int32_t id = 0;
  std::string name;
  static Result<StorageDiskLifecycleMapRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The id of the role called exactly `name`, or nothing for an unknown role.
Result<std::optional<std::int32_t>, DbError> resolve_lifecycle_id(Tx& tx, std::string_view name);
// The id of the health status called exactly `name`, or nothing.
Result<std::optional<std::int32_t>, DbError> resolve_status_id(Tx& tx, std::string_view name);

// Sets the disk's role; `spare` is true exactly when the role was resolved from "SPARE".
// Rows changed: 0 when no disk has that model and serial.
Result<std::uint64_t, DbError> update_disk_role(Tx& tx, std::optional<std::int32_t> lifecycle_id, bool spare,
                                                std::string_view model, std::string_view serial);
// Sets (or, with nothing, clears) the online mark of the disk with that key, on whatever node.
Result<std::uint64_t, DbError> update_disk_online_by_key(Tx& tx, std::optional<std::string_view> ctl_serial,
                                                         std::string_view model, std::string_view serial);
// The same for the disk of `device` on the node.
Result<std::uint64_t, DbError> update_disk_online_by_device(Tx& tx, std::optional<std::string_view> ctl_serial,
                                                            std::int32_t node_id, std::string_view device);
Result<std::uint64_t, DbError> update_disk_status_by_key(Tx& tx, std::int32_t status_id, std::string_view model,
                                                         std::string_view serial);
// The LEDs of the disk in one enclosure slot of the node, with last_seen = now().
Result<std::uint64_t, DbError> sync_disk_leds(Tx& tx, bool led_uid, bool led_fault, std::int32_t node_id,
                                              std::int64_t dev_index, std::string_view enclosure_id);

Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_device(Tx& tx, std::int32_t node_id,
                                                                                     std::string_view device);
// Only online disks carry a mark, so only they are found by it.
Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_node_ctl_serial(
    Tx& tx, std::int32_t node_id, std::string_view ctl_serial);
// Over all nodes; of two rows with the same mark, either may come back.
Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_ctl_serial_global(
    Tx& tx, std::string_view ctl_serial);
Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_serial(Tx& tx,
                                                                                     std::string_view serial);
// Clears the online mark of the disks of `node_id` that carry `ctl_serial`.
Result<std::uint64_t, DbError> clear_disk_online_by_ctl_serial(Tx& tx, std::int32_t node_id,
                                                               std::string_view ctl_serial);

// Every (id, name) of the health dictionary, in the order the database gives them.
Result<std::vector<StorageDiskStatusMapRow>, DbError> fetch_disk_status_map(Tx& tx);

// The enclosure id of the slot `dev_index` of the enclosure `enclosure_device` on the node, when a
// known disk sits there in an enclosure of that same node.
Result<std::optional<std::string>, DbError> find_enclosure_id(Tx& tx, std::int32_t node_id, std::int64_t dev_index,
                                                              std::string_view enclosure_device);

// One disk of the cluster's disk list, with its enclosure and the pool its vdev belongs to (each
// absent when the disk has none known). The time stamps are whole seconds since the epoch.
struct PdListRow {
  std::int32_t node_id = 0;
  std::optional<std::string> enclosure_id;
  std::optional<std::string> enclosure_device;
  std::int64_t device_index = 0;
  std::string device;
  std::string model;
  std::string serial;
  std::int64_t size = 0;
  std::optional<Decimal> vdev_guid;
  std::optional<Decimal> vdev_pool_guid;
  std::optional<std::string> vdev_pool_name;
  std::optional<std::string> pool_name;
  std::int32_t status = 0;
  std::optional<std::int32_t> lifecycle;
  bool online_in_cluster = false;
  std::optional<bool> led_locate;
  std::optional<bool> led_fault;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> last_seen;

  static Result<PdListRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every disk, by node id then slot index; a row that does not decode fails the whole read.
Result<std::vector<PdListRow>, DbError> list_physical_disks(Tx& tx);

}  // namespace ndd::db::entities::storage
