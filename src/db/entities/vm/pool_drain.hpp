// The VMs of a pool that run away from the node serving it: what a pool stop has to drain first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::vm {

struct PoolRemoteVmRow {
  std::int32_t vm_id = 0;
  std::string vm_name;
  std::int32_t node = 0;  // the node the VM is started on

  static Result<PoolRemoteVmRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The VMs of pool `pool_name` bound to a node (`rhost` set) other than `owner`; without an owner,
// every bound VM of the pool. In the database's order.
Result<std::vector<PoolRemoteVmRow>, DbError> fetch_pool_remote_vms(Tx& tx, std::string_view pool_name,
                                                                    std::optional<std::int32_t> owner);

}  // namespace ndd::db::entities::vm
