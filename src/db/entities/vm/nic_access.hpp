// The VM and port a NIC method acts on, as the caller may see them: the access rows of vms-add-nic,
// vm-remove-nic and vm-ratelimit-nic, and the port's rate limit. Each read is one statement on the
// caller's handle; an unrestricted caller gets the unscoped form ("1 AS role_id"), any other the
// same statement behind the caller's vDC grants, so that a VM outside them reads as absent.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

struct VmAddNicAccessRow {
  std::optional<std::int32_t> role_id;
  std::int32_t vm_id = 0;
};
// Absent when the VM does not exist or lies outside the caller's vDCs.
Result<std::optional<VmAddNicAccessRow>, DbError> fetch_vm_add_nic_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                         bool unrestricted);

struct VmRemoveNicAccessRow {
  std::optional<std::int32_t> role_id;
  std::int32_t vm_id = 0;
  std::int32_t port_id = 0;
};
// Absent also when the port does not exist or is assigned to another VM.
Result<std::optional<VmRemoveNicAccessRow>, DbError> fetch_vm_remove_nic_access(Tx& tx, std::int32_t user_id,
                                                                               VmId vm_id, std::int32_t port_id,
                                                                               bool unrestricted);

// The VM and its port as a rate limit change sees them.
struct VmPortAccessRow {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> role_id;
  std::optional<std::int16_t> hw_version;
  std::optional<std::int32_t> slot;  // as stored in vm.vale_port_assignment
  std::int32_t vm_status = 0;        // the wanted status (vm.machine.status)
  std::optional<std::int32_t> rhost;
};
// Absent when the VM or the port does not exist, the port is another VM's, or the VM lies outside
// the caller's vDCs.
Result<std::optional<VmPortAccessRow>, DbError> fetch_vm_port_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                     std::int32_t port_id, bool unrestricted);

// The port's limit (none: NULL, no limit) and the VM's `modified`, in one statement.
Result<void, DbError> update_port_ratelimit(Tx& tx, std::int32_t port_id, VmId vm_id,
                                            std::optional<std::int32_t> ratelimit_mbits);

}  // namespace ndd::db::entities::vm
