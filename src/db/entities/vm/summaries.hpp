// What a VM method needs of one VM as the calling user may see it. The role-scoped forms find
// the VM only in a VDC granted to the user and report the user's lowest role there; the
// unrestricted forms ignore scopes and report role 1.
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

struct VmPowerSummaryRow {
  std::int32_t id = 0;
  std::string vm_name;
  std::int32_t vdc = 0;
  std::optional<std::int32_t> role_id;
  std::int32_t vcpu_cores = 0;
  std::int64_t ram_gb = 0;            // whole GiB, truncated
  std::optional<std::int16_t> hw_version;
  std::int64_t disks_total_size = 0;  // GiB of every assigned disk, rounded
  std::int32_t os_type = 0;
  std::optional<bool> create_completed;
  bool nvme = false;
  std::optional<std::int32_t> rhost;
};

struct VmNodeRoleRow {
  std::int32_t id = 0;
  std::int32_t current_node = 0;
  std::int32_t vdc = 0;
  std::optional<std::int32_t> role_id;
  std::optional<std::int16_t> hw_version;
};

struct VmSnapshotAccessRow {
  std::string guid;  // decimal GUID
  std::string name;
  std::int64_t volsize = 0;
  std::int64_t crtime = 0;  // whole seconds since the epoch
  std::optional<std::int32_t> role_id;
  std::int32_t current_node = 0;
  bool consuming = false;
};

struct VmIdRow {
  std::int32_t vm_id = 0;
};

// Absent also for a VM without any disk.
Result<std::optional<VmPowerSummaryRow>, DbError> fetch_vm_power_summary(Tx& tx, std::int32_t user_id,
                                                                         VmId vm_id, bool unrestricted);
Result<std::optional<VmNodeRoleRow>, DbError> fetch_vm_node_role(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                 bool unrestricted);
// Ascending creation time; empty when none (role-scoped: also without a status map row).
Result<std::vector<VmSnapshotAccessRow>, DbError> fetch_vm_snapshot_for_user(Tx& tx, std::int32_t user_id,
                                                                             VmId vm_id, bool unrestricted);
// Role-scoped: the VM when a VDC scope entry of a role the user still holds names its VDC.
Result<std::optional<VmIdRow>, DbError> fetch_vm_id_for_user(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                             bool unrestricted);

}  // namespace ndd::db::entities::vm
