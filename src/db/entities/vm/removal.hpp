// What vms-remove reads and writes of a VM besides the shared lock and status operations: the VM
// in the vDC the caller names, its hardware version, the VMs cloned from it, and the admin status
// of a removal in flight. One statement per operation on the caller's handle; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The admin status of a VM whose removal is in flight.
inline constexpr std::int32_t kStatusRemoving = 9;

struct VmInVdcRow {
  std::int32_t vm_id = 0;
  std::int32_t vdc_id = 0;
  std::string vm_name;
  std::optional<std::int32_t> rhost;  // the node the VM runs on, when any
};

struct VmCloneRow {
  std::int32_t id = 0;
  std::string name;
};

// The VM `vm_id` when it belongs to the vDC `vdc_id`; a caller whose grants are not global must
// also hold a vDC scope row (attribute 1) for that vDC. Absent otherwise.
Result<std::optional<VmInVdcRow>, DbError> fetch_vm_in_vdc(Tx& tx, std::int32_t user_id, bool is_global,
                                                           std::int32_t vdc_id, VmId vm_id);

// The VM's hw_version: the outer absent when no VM has the id, the inner when it is NULL.
Result<std::optional<std::optional<std::int16_t>>, DbError> fetch_vm_hw_version(Tx& tx, VmId vm_id);

// The VMs cloned from `vm_id`, in no particular order.
Result<std::vector<VmCloneRow>, DbError> fetch_vm_clones(Tx& tx, VmId vm_id);

// Sets the admin status (and modified) whatever it was; rows changed.
Result<std::uint64_t, DbError> set_vm_admin_status(Tx& tx, VmId vm_id, std::int32_t status);

}  // namespace ndd::db::entities::vm
