// The VMs whose observed status differs from the status wanted of them, as the periodic timer's
// status map lists them. A read only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

struct VmStatusMismatchRow {
  VmId id = 0;
  std::string oper_status;  // the name of the observed status (vm.status_map)
  std::int32_t oper_status_id = 0;
  std::string admin_status;  // the name of the wanted status (vm.machine.status)
  std::int32_t admin_status_id = 0;

  static Result<VmStatusMismatchRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The VMs, unlocked and completely created, whose status map row names another status than
// their wanted one; a VM without a status map row is not among them.
Result<std::vector<VmStatusMismatchRow>, DbError> fetch_vm_status_mismatches(Tx& tx);

}  // namespace ndd::db::entities::vm
