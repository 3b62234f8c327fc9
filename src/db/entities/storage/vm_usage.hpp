// How much storage each VM has provisioned and how much it uses, for the capacity feeder. A read
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::storage {

struct VmStorageUsage {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> vdc_id;  // the VM's tenant; absent for a VM of none
  std::int64_t provisioned = 0;        // bytes: volsize summed over the VM's assigned disks
  std::int64_t usedbydataset = 0;      // bytes, of the VM's root dataset; NULL reads as 0
  std::int64_t usedbychildren = 0;
  std::int64_t usedbysnapshots = 0;

  static Result<VmStorageUsage, DbError> decode(const Row& row, std::string_view prefix);
};

// One row per VM whose root dataset is a file system (type 1) and that has at least one assigned
// disk; in no particular order.
Result<std::vector<VmStorageUsage>, DbError> fetch_vm_storage_usage(Tx& tx);

}  // namespace ndd::db::entities::storage
