// What the VM agent event handling reads and writes of one VM besides its observed status: its
// OS type and creation details, its console binding, and whether its storage pool is consuming.
// One statement per operation on the caller's handle; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

struct VmOsTypeInfo {
  std::string os_type_name;
  std::optional<bool> create_completed;  // NULL or unreadable: absent
  std::int32_t admin_status = 0;
  std::int32_t service_id = 0;
  std::optional<std::int16_t> hw_version;  // NULL or unreadable: absent

  friend bool operator==(const VmOsTypeInfo&, const VmOsTypeInfo&) = default;
};

// Absent when no VM has the id (or its OS type is unknown). An unreadable name, status or
// service fails the read.
Result<std::optional<VmOsTypeInfo>, DbError> vm_get_os_type(Tx& tx, VmId vm_id);

// The console binding: vnc_host (`bind` as inet, NULL when absent), vnc_port and
// txt_console_port both `port`.
Result<void, DbError> update_vm_vnc(Tx& tx, VmId vm_id, const std::optional<std::string>& bind, std::int32_t port);

// The consuming flag of the VM's pool; false for a VM without a pool (or no VM).
Result<bool, DbError> vm_pool_is_consuming(Tx& tx, VmId vm_id);

}  // namespace ndd::db::entities::vm
