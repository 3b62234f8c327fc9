// The VM settings a node applies to a running VM without a restart (memory balloon request, CPU
// priority, vCPU class): the rows that say whether a caller sees the VM, and each setting's read
// and write. One statement per call, on the caller's handle; nothing is logged.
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

// The VM as a balloon request sees it: role_id is 0 for an unrestricted caller, else the lowest
// role granting the VM's vDC to `user_id`.
struct VmBalloonAccessRow {
  std::int32_t id = 0;
  std::optional<std::int32_t> role_id;
  std::optional<std::int32_t> balloon_slot;  // none: the VM has no balloon
  std::optional<std::int32_t> rhost;
  friend bool operator==(const VmBalloonAccessRow&, const VmBalloonAccessRow&) = default;
};
// Absent when the VM does not exist or (not `unrestricted`) no role of the user grants its vDC.
Result<std::optional<VmBalloonAccessRow>, DbError> fetch_vm_balloon_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                          bool unrestricted);

// The same for a vCPU class change; role_id is 1 for an unrestricted caller.
struct VmVcpuClassAccessRow {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> role_id;
  std::optional<std::int32_t> rhost;
  friend bool operator==(const VmVcpuClassAccessRow&, const VmVcpuClassAccessRow&) = default;
};
Result<std::optional<VmVcpuClassAccessRow>, DbError> fetch_vm_vcpu_class_access(Tx& tx, std::int32_t user_id,
                                                                               VmId vm_id, bool unrestricted);

// balloon_bytes_req; the outer none when no VM has the id, the inner one for NULL.
Result<std::optional<std::optional<std::int64_t>>, DbError> fetch_vm_balloon_bytes_req(Tx& tx, VmId vm_id);
// balloon_bytes_req := `bytes` (none: NULL); `modified` stays.
Result<void, DbError> update_vm_balloon_bytes_req(Tx& tx, VmId vm_id, std::optional<std::int64_t> bytes);

// cpu_priority; none when no VM has the id, a NULL column is a decoding error.
Result<std::optional<std::int32_t>, DbError> fetch_vm_cpu_priority(Tx& tx, VmId vm_id);
// cpu_priority := `value`, `modified` stamped.
Result<void, DbError> update_vm_cpu_priority(Tx& tx, VmId vm_id, std::int32_t value);

// The same for vcpu_class.
Result<std::optional<std::int32_t>, DbError> fetch_vm_vcpu_class(Tx& tx, VmId vm_id);
Result<void, DbError> update_vm_vcpu_class(Tx& tx, VmId vm_id, std::int32_t value);

}  // namespace ndd::db::entities::vm
