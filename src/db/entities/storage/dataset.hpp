// ZFS datasets (storage.dataset): VM root file systems, snapshots and disk volumes, keyed by
// their guid. The VM store writes the rows; this store declares them and locates a dataset.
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

// storage.dataset, key guid. type: 1 a VM's root file system, 2 a snapshot, 3 a VM disk.
inline constexpr ColumnDecl kStorageDatasetColumns[] = {
    {"guid"},          {"name"},           {"pool"},            {"volsize"},
    {"parent"},        {"type"},           {"vdc"},             {"iops_limit"},
    {"mbps_limit"},    {"sector_logical"}, {"sector_physical"}, {"ud_name"},
    {"usedbydataset"}, {"usedbychildren"}, {"usedbysnapshots"}, {"sds"},
};
inline constexpr std::string_view kStorageDatasetKey[] = {"guid"};
inline constexpr TableDecl kStorageDataset{"storage", "dataset", kStorageDatasetColumns, kStorageDatasetKey};

inline constexpr std::int32_t kDatasetTypeRootFs = 1;
inline constexpr std::int32_t kDatasetTypeSnapshot = 2;
inline constexpr std::int32_t kDatasetTypeVmDisk = 3;

struct StorageDatasetRow {
  Decimal guid;
  std::optional<std::string> name;
  std::optional<Decimal> pool;
  std::optional<std::int64_t> volsize;
  std::optional<Decimal> parent;
  std::optional<std::int32_t> type;
  std::optional<std::int32_t> vdc;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::int32_t> sector_logical;
  std::optional<std::int32_t> sector_physical;
  std::optional<std::string> ud_name;
  std::optional<std::int64_t> usedbydataset;
  std::optional<std::int64_t> usedbychildren;
  std::optional<std::int64_t> usedbysnapshots;
  std::optional<bool> sds;

  static Result<StorageDatasetRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct DatasetLocationRow {
  std::optional<std::string> name;
  std::optional<std::int32_t> current_node;  // the node serving the dataset's pool
  std::optional<std::int32_t> vdc;           // of a VM using the dataset as a disk; the smallest

  static Result<DatasetLocationRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The whole dataset row by guid (decimal text), or nothing.
Result<std::optional<StorageDatasetRow>, DbError> find_dataset_by_guid(Tx& tx, std::string_view guid);
// A tenant's datasets of one type (kDatasetType...), by guid.
Result<std::vector<StorageDatasetRow>, DbError> list_datasets_of_vdc(Tx& tx, std::int32_t vdc, std::int32_t type);

// Where the dataset with that guid (decimal text) lives: nothing when there is no such dataset
// or its pool row is missing.
Result<std::optional<DatasetLocationRow>, DbError> fetch_dataset_location(Tx& tx, std::string_view guid);

}  // namespace ndd::db::entities::storage
