// The VM settings a client changes with vm-set (name, vCPU count, memory size, description, boot
// medium): the row as the method finds it, the role-scoped read, the one update, and the undo of
// that update. One statement per call, on the caller's handle; nothing is logged.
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

// The settings columns of vm.machine; a member left empty is not part of the change. The
// description's inner none is NULL.
struct VmSettingsValues {
  std::optional<std::string> name;
  std::optional<std::int32_t> cpu_count;
  std::optional<std::int64_t> memory_count;
  std::optional<std::optional<std::string>> description;
  std::optional<std::int32_t> boot_media;

  bool empty() const noexcept {
    return !name && !cpu_count && !memory_count && !description && !boot_media;
  }
  friend bool operator==(const VmSettingsValues&, const VmSettingsValues&) = default;
};

// The VM's row as vm-set finds it, held (FOR UPDATE) until the caller's transaction ends.
struct VmSettingsRow {
  bool locked = false;  // NULL reads as false
  std::optional<std::int32_t> rhost;
  VmSettingsValues values;  // every member set
};
Result<std::optional<VmSettingsRow>, DbError> fetch_vm_settings_for_update(Tx& tx, VmId vm_id);

// The VM as the caller sees it: with `is_global` any VM; otherwise only a VM in a vDC the user
// holds a role in, role_id the lowest such role (NULL for `is_global`).
struct VmNameVdcRoleRow {
  std::int32_t id = 0;
  std::string vm_name;
  std::int32_t vdc = 0;
  std::optional<std::int32_t> role_id;
  friend bool operator==(const VmNameVdcRoleRow&, const VmNameVdcRoleRow&) = default;
};
Result<std::optional<VmNameVdcRoleRow>, DbError> fetch_vm_name_vdc_role(Tx& tx, VmId vm_id, std::int32_t user_id,
                                                                        bool is_global);

// One UPDATE setting the given columns (in the order name, cpu_count, memory_count, description,
// boot_media) and `modified`; false without a statement when none is given, true otherwise
// whatever the number of rows changed.
Result<bool, DbError> update_vm_settings(Tx& tx, VmId vm_id, const VmSettingsValues& values);

// The undo of update_vm_settings, column by column: each column given in `applied` goes back to
// its value in `prev` only while it still holds the applied value (a column changed since by
// another request keeps that change), and `modified` is stamped when any went back. True when a
// row changed. A column given in `applied` but not in `prev` is left alone.
Result<bool, DbError> revert_vm_settings(Tx& tx, VmId vm_id, const VmSettingsValues& prev,
                                         const VmSettingsValues& applied);

}  // namespace ndd::db::entities::vm
