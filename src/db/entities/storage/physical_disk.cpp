/*
 * Reads and updates physical disk rows and turns names from the status and role dictionaries into
 * ids. A caller that holds a name resolves it first and passes the id to the matching update; the
 * updates return the number of rows changed, so 0 tells that no disk matched. Statements built
 * from a table declaration are made on the first call and kept in a function-local static, and the
 * others are constant text. Update values bind in order, assigned columns first and conditions
 * after.
 */
#include "db/entities/storage/physical_disk.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<StoragePhysicalDiskRow, DbError> StoragePhysicalDiskRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    StoragePhysicalDiskRow r;
    r.model = field<std::string>(row, p, "model");
    r.serial = field<std::string>(row, p, "serial");
    r.size = field<std::int64_t>(row, p, "size");
    r.vdev_guid = field<std::optional<Decimal>>(row, p, "vdev_guid");
    r.vdev_pool_guid = field<std::optional<Decimal>>(row, p, "vdev_pool_guid");
    r.vdev_pool_name = field<std::optional<std::string>>(row, p, "vdev_pool_name");
    r.device = field<std::string>(row, p, "device");
    r.dev_index = field<std::int64_t>(row, p, "dev_index");
    r.enclosure_id = field<std::optional<std::string>>(row, p, "enclosure_id");
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.status = field<std::int32_t>(row, p, "status");
    r.created = field<Timestamp>(row, p, "created");
    r.last_seen = field<Timestamp>(row, p, "last_seen");
    r.led_uid = field<std::optional<bool>>(row, p, "led_uid");
    r.led_fault = field<std::optional<bool>>(row, p, "led_fault");
    r.lifecycle = field<std::optional<std::int32_t>>(row, p, "lifecycle");
    r.ctl_serial = field<std::optional<std::string>>(row, p, "ctl_serial");
    r.spare_magic = field<bool>(row, p, "spare_magic");
    return r;
  });
}

Result<StorageDiskStatusMapRow, DbError> StorageDiskStatusMapRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return StorageDiskStatusMapRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name")};
  });
}

Result<StorageDiskLifecycleMapRow, DbError> StorageDiskLifecycleMapRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return StorageDiskLifecycleMapRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name")};
  });
}

namespace {

// Works for both dictionaries because each is declared with the same id and name columns.
std::string select_by_name(const TableDecl& table) {
  const Where where[] = {{"name"}};
  return build_select(table, where, {}, true);
}

std::string select_disk_where(std::initializer_list<Where> where) {
  // The span only views the caller's braced list, which lives until the end of the calling
  // expression; that is long enough because the SQL comes back as a string.
  return build_select(kStoragePhysicalDisk, std::span<const Where>(where.begin(), where.size()), {}, true);
}

// Copies the view so that the bound value is an optional string, the same type
// clear_disk_online_by_ctl_serial passes. Nothing stays nothing, while an empty view becomes an
// empty string, which is a value and not a cleared mark.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

Result<std::optional<std::int32_t>, DbError> resolve_lifecycle_id(Tx& tx, std::string_view name) {
  static const std::string kResolveLifecycleId = select_by_name(kStorageDiskLifecycleMap);
  auto row = read_one<StorageDiskLifecycleMapRow>(tx, kResolveLifecycleId, name);
  // The result has two layers: the outer one says whether the read worked, the inner one whether a
  // row was found.
  if (!row) return unexpected(std::move(row.error()));
  // An unknown name is a success holding nothing, so a caller can tell it from a failed read.
  if (!*row) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>((*row)->id);
}

Result<std::optional<std::int32_t>, DbError> resolve_status_id(Tx& tx, std::string_view name) {
  static const std::string kResolveStatusId = select_by_name(kStorageDiskStatusMap);
  auto row = read_one<StorageDiskStatusMapRow>(tx, kResolveStatusId, name);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>((*row)->id);
}

Result<std::uint64_t, DbError> update_disk_role(Tx& tx, std::optional<std::int32_t> lifecycle_id, bool spare,
                                                std::string_view model, std::string_view serial) {
  static const std::string kUpdateDiskRole = [] {
    // Both columns change in one statement, so the role and the spare mark are written together or
    // not at all.
    const Assign set[] = {{"lifecycle"}, {"spare_magic"}};
    const Where where[] = {{"model"}, {"serial"}};
    return build_update(kStoragePhysicalDisk, set, where);
  }();
  return rows_affected(tx, kUpdateDiskRole, lifecycle_id, spare, model, serial);
}

Result<std::uint64_t, DbError> update_disk_online_by_key(Tx& tx, std::optional<std::string_view> ctl_serial,
                                                         std::string_view model, std::string_view serial) {
  static const std::string kUpdateDiskOnlineByKey = [] {
    const Assign set[] = {{"ctl_serial"}};
    const Where where[] = {{"model"}, {"serial"}};
    return build_update(kStoragePhysicalDisk, set, where);
  }();
  return rows_affected(tx, kUpdateDiskOnlineByKey, owned(ctl_serial), model, serial);
}

Result<std::uint64_t, DbError> update_disk_online_by_device(Tx& tx, std::optional<std::string_view> ctl_serial,
                                                            std::int32_t node_id, std::string_view device) {
  static const std::string kUpdateDiskOnlineByDevice = [] {
    const Assign set[] = {{"ctl_serial"}};
    // Node and device are not the declared key, so the returned count is the only sign of how many
    // rows held that pair.
    const Where where[] = {{"node_id"}, {"device"}};
    return build_update(kStoragePhysicalDisk, set, where);
  }();
  return rows_affected(tx, kUpdateDiskOnlineByDevice, owned(ctl_serial), node_id, device);
}

Result<std::uint64_t, DbError> update_disk_status_by_key(Tx& tx, std::int32_t status_id, std::string_view model,
                                                         std::string_view serial) {
  static const std::string kUpdateDiskStatusByKey = [] {
    // Only the status changes; last_seen keeps its value. The id is taken as given, so a name goes
    // through resolve_status_id first.
    const Assign set[] = {{"status"}};
    const Where where[] = {{"model"}, {"serial"}};
    return build_update(kStoragePhysicalDisk, set, where);
  }();
  return rows_affected(tx, kUpdateDiskStatusByKey, status_id, model, serial);
}

// A slot is picked by node, index and enclosure together, since the same index can occur in
// several enclosures. Equality does not match NULL, so a disk with no enclosure is left out. A
// match refreshes last_seen even when the LEDs keep their state, and as now() is the start of the
// transaction, disks synced in one transaction get the same stamp.
constexpr std::string_view kSyncDiskLeds =
    "UPDATE storage.physical_disk SET led_uid = $1, led_fault = $2, last_seen = now() WHERE node_id = $3 AND "
    "dev_index = $4 AND enclosure_id = $5";

Result<std::uint64_t, DbError> sync_disk_leds(Tx& tx, bool led_uid, bool led_fault, std::int32_t node_id,
                                              std::int64_t dev_index, std::string_view enclosure_id) {
  return rows_affected(tx, kSyncDiskLeds, led_uid, led_fault, node_id, dev_index, enclosure_id);
}

Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_device(Tx& tx, std::int32_t node_id,
                                                                                     std::string_view device) {
  static const std::string kFetchDiskByDevice = select_disk_where({{"node_id"}, {"device"}});
  return read_one<StoragePhysicalDiskRow>(tx, kFetchDiskByDevice, node_id, device);
}

Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_node_ctl_serial(
    Tx& tx, std::int32_t node_id, std::string_view ctl_serial) {
  // Finds a mark only on the given node; the same mark on another node gives nothing here, unlike
  // in the global lookup below.
  static const std::string kFetchDiskByNodeCtlSerial = select_disk_where({{"node_id"}, {"ctl_serial"}});
  return read_one<StoragePhysicalDiskRow>(tx, kFetchDiskByNodeCtlSerial, node_id, ctl_serial);
}

Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_ctl_serial_global(
    Tx& tx, std::string_view ctl_serial) {
  static const std::string kFetchDiskByCtlSerial = select_disk_where({{"ctl_serial"}});
  return read_one<StoragePhysicalDiskRow>(tx, kFetchDiskByCtlSerial, ctl_serial);
}

Result<std::optional<StoragePhysicalDiskRow>, DbError> fetch_disk_identity_by_serial(Tx& tx,
                                                                                     std::string_view serial) {
  // Serial is only half of the declared key, so the key alone does not stop disks of two models
  // from sharing it.
  static const std::string kFetchDiskBySerial = select_disk_where({{"serial"}});
  return read_one<StoragePhysicalDiskRow>(tx, kFetchDiskBySerial, serial);
}

Result<std::uint64_t, DbError> clear_disk_online_by_ctl_serial(Tx& tx, std::int32_t node_id,
                                                               std::string_view ctl_serial) {
  static const std::string kClearDiskOnlineByCtlSerial = [] {
    // The mark is both the assigned column and a condition. With node 2 and mark X1 the values
    // bind as NULL, 2, X1: rows of node 2 that still hold X1 lose it, a disk already given another
    // mark is left alone, and a second call changes 0 rows.
    const Assign set[] = {{"ctl_serial"}};
    const Where where[] = {{"node_id"}, {"ctl_serial"}};
    return build_update(kStoragePhysicalDisk, set, where);
  }();
  return rows_affected(tx, kClearDiskOnlineByCtlSerial, std::optional<std::string>(), node_id, ctl_serial);
}

constexpr std::string_view kFetchDiskStatusMap = "SELECT id, name FROM storage.disk_status_map";

Result<std::vector<StorageDiskStatusMapRow>, DbError> fetch_disk_status_map(Tx& tx) {
  return read_all<StorageDiskStatusMapRow>(tx, kFetchDiskStatusMap);
}

namespace {

// One-column row for find_enclosure_id; the query casts the id to text to fit the string.
struct EnclosureIdRow {
  std::string enclosure_id;
  static Result<EnclosureIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return EnclosureIdRow{field<std::string>(row, p, "enclosure_id")}; });
  }
};

}  // namespace

// The node is compared across both tables, so a disk row pointing to an enclosure of another node
// gives nothing. Two disk rows recorded for one slot would return the same enclosure twice; LIMIT
// 1 keeps one.
constexpr std::string_view kFindEnclosureId =
    "SELECT e.id::text AS enclosure_id FROM storage.enclosure e, storage.physical_disk pd WHERE pd.enclosure_id = "
    "e.id AND e.node_id = pd.node_id AND pd.node_id = $1 AND pd.dev_index = $2 AND e.device = $3 LIMIT 1";

Result<std::optional<std::string>, DbError> find_enclosure_id(Tx& tx, std::int32_t node_id, std::int64_t dev_index,
                                                              std::string_view enclosure_device) {
  auto row = read_one<EnclosureIdRow>(tx, kFindEnclosureId, node_id, dev_index, enclosure_device);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->enclosure_id));
}

// The names read here are the query's aliases, not always the table's columns: dev_index arrives
// as device_index and led_uid as led_locate. Renaming an alias means changing both places.
Result<PdListRow, DbError> PdListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    PdListRow r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.enclosure_id = field<std::optional<std::string>>(row, p, "enclosure_id");
    r.enclosure_device = field<std::optional<std::string>>(row, p, "enclosure_device");
    r.device_index = field<std::int64_t>(row, p, "device_index");
    r.device = field<std::string>(row, p, "device");
    r.model = field<std::string>(row, p, "model");
    r.serial = field<std::string>(row, p, "serial");
    r.size = field<std::int64_t>(row, p, "size");
    r.vdev_guid = field<std::optional<Decimal>>(row, p, "vdev_guid");
    r.vdev_pool_guid = field<std::optional<Decimal>>(row, p, "vdev_pool_guid");
    r.vdev_pool_name = field<std::optional<std::string>>(row, p, "vdev_pool_name");
    r.pool_name = field<std::optional<std::string>>(row, p, "pool_name");
    r.status = field<std::int32_t>(row, p, "status");
    r.lifecycle = field<std::optional<std::int32_t>>(row, p, "lifecycle");
    r.online_in_cluster = field<bool>(row, p, "online_in_cluster");
    r.led_locate = field<std::optional<bool>>(row, p, "led_locate");
    r.led_fault = field<std::optional<bool>>(row, p, "led_fault");
    r.created = field<std::optional<std::int64_t>>(row, p, "created");
    r.last_seen = field<std::optional<std::int64_t>>(row, p, "last_seen");
    return r;
  });
}

// The left joins keep disks without a known pool or enclosure. enclosure_id is taken from the
// enclosure table, so an id with no matching enclosure on the disk's node reads as NULL. pool_name
// comes from the pool table and vdev_pool_name from the disk row, so the two can differ. ORDER BY
// 1, 4 counts columns in the select list, so a column inserted before device_index changes the
// sort. The casts to bigint round: 100.7 seconds become 101.
constexpr std::string_view kListPhysicalDisks =
    "SELECT pd.node_id, e.id AS enclosure_id, e.device AS enclosure_device, pd.dev_index AS device_index, "
    "pd.device, pd.model, pd.serial, pd.size, pd.vdev_guid, pd.vdev_pool_guid, pd.vdev_pool_name, p.name AS "
    "pool_name, pd.status, pd.lifecycle, (pd.ctl_serial IS NOT NULL) AS online_in_cluster, pd.led_uid AS "
    "led_locate, pd.led_fault, extract(epoch FROM pd.created)::bigint AS created, extract(epoch FROM "
    "pd.last_seen)::bigint AS last_seen FROM storage.physical_disk pd LEFT OUTER JOIN storage.pool p ON "
    "pd.vdev_pool_guid = p.guid LEFT OUTER JOIN storage.enclosure e ON pd.node_id = e.node_id AND "
    "pd.enclosure_id = e.id ORDER BY 1, 4";

Result<std::vector<PdListRow>, DbError> list_physical_disks(Tx& tx) {
  return read_all<PdListRow>(tx, kListPhysicalDisks);
}

}  // namespace ndd::db::entities::storage
