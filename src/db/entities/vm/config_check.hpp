// The facts a configuration check of one VM starts from: its tenant, wanted status, node binding,
// pool and the host name of the node bound to it. One statement; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

struct VmCheckConfigRow {
  std::int32_t id = 0;
  std::string vm_name;
  std::int32_t vdc = 0;
  std::int32_t admin_status = 0;  // the wanted status; 3 is running
  std::optional<std::int32_t> rhost;
  std::string pool_guid;  // decimal text
  std::string pool_name;
  std::optional<std::string> hypervisor_hostname;  // none without a bound node or its row

  static Result<VmCheckConfigRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The VM with its pool (a VM whose pool has no row is absent) and its bound node's host name.
Result<std::optional<VmCheckConfigRow>, DbError> fetch_vm_check_config_row(Tx& tx, VmId vm_id);

}  // namespace ndd::db::entities::vm
