/*
 * Reads dataset rows and finds where a dataset lives. The lookups by guid and by tenant build
 * their SQL from the table declaration on the first call and keep it, while the location query,
 * which joins three more tables, is written by hand. Each read runs on the caller's transaction
 * and names the row type whose decode fits its columns.
 */
#include "db/entities/storage/dataset.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<StorageDatasetRow, DbError> StorageDatasetRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    StorageDatasetRow r;
    r.guid = field<Decimal>(row, p, "guid");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.pool = field<std::optional<Decimal>>(row, p, "pool");
    r.volsize = field<std::optional<std::int64_t>>(row, p, "volsize");
    r.parent = field<std::optional<Decimal>>(row, p, "parent");
    r.type = field<std::optional<std::int32_t>>(row, p, "type");
    r.vdc = field<std::optional<std::int32_t>>(row, p, "vdc");
    r.iops_limit = field<std::optional<std::int32_t>>(row, p, "iops_limit");
    r.mbps_limit = field<std::optional<std::int32_t>>(row, p, "mbps_limit");
    r.sector_logical = field<std::optional<std::int32_t>>(row, p, "sector_logical");
    r.sector_physical = field<std::optional<std::int32_t>>(row, p, "sector_physical");
    r.ud_name = field<std::optional<std::string>>(row, p, "ud_name");
    r.usedbydataset = field<std::optional<std::int64_t>>(row, p, "usedbydataset");
    r.usedbychildren = field<std::optional<std::int64_t>>(row, p, "usedbychildren");
    r.usedbysnapshots = field<std::optional<std::int64_t>>(row, p, "usedbysnapshots");
    r.sds = field<std::optional<bool>>(row, p, "sds");
    return r;
  });
}

Result<DatasetLocationRow, DbError> DatasetLocationRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // The values go in by position, so they must keep the declared order; current_node and vdc
    // share a type and a swap would compile.
    return DatasetLocationRow{field<std::optional<std::string>>(row, p, "name"),
                              field<std::optional<std::int32_t>>(row, p, "current_node"),
                              field<std::optional<std::int32_t>>(row, p, "vdc")};
  });
}

Result<std::optional<StorageDatasetRow>, DbError> find_dataset_by_guid(Tx& tx, std::string_view guid) {
  static const std::string kFindDatasetByGuid = [] {
    const Where where[] = {{"guid"}};
    return build_select(kStorageDataset, where, {}, true);
  }();
  return read_one<StorageDatasetRow>(tx, kFindDatasetByGuid, guid);
}

Result<std::vector<StorageDatasetRow>, DbError> list_datasets_of_vdc(Tx& tx, std::int32_t vdc, std::int32_t type) {
  static const std::string kListDatasetsOfVdc = [] {
    // Values bind in the order of these conditions, vdc then type. Both are int32, so the call
    // below must keep that order.
    const Where where[] = {{"vdc"}, {"type"}};
    const OrderBy order[] = {{"guid"}};
    return build_select(kStorageDataset, where, order);
  }();
  return read_all<StorageDatasetRow>(tx, kListDatasetsOfVdc, vdc, type);
}

// The inner join drops a dataset without a pool row, while the left joins keep one that no machine
// uses, with vdc NULL. A dataset assigned to machines of vdc 7 and 3 gives two rows; the ascending
// order and LIMIT 1 keep 3, and NULLS LAST lets a known vdc win over a missing one.
constexpr std::string_view kFetchDatasetLocation =
    "SELECT ds.name AS name, p.current_node AS current_node, m.vdc AS vdc FROM storage.dataset ds "
    "JOIN storage.pool p ON p.guid = ds.pool LEFT JOIN vm.disk_assignment da ON da.disk_guid = ds.guid "
    "LEFT JOIN vm.machine m ON m.id = da.machine_id WHERE ds.guid = $1 ORDER BY m.vdc NULLS LAST LIMIT 1";

Result<std::optional<DatasetLocationRow>, DbError> fetch_dataset_location(Tx& tx, std::string_view guid) {
  return read_one<DatasetLocationRow>(tx, kFetchDatasetLocation, guid);
}

}  // namespace ndd::db::entities::storage
