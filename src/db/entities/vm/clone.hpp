// The rows a VM clone writes and reads: the new vm.machine row, its link to the VM it was cloned
// from and its disk sequence. Each operation is one statement on the caller's handle and logs
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The clone's vm.machine row: wanted status 10, disk_sequencer 0 and NVMe disks, the rest as given.
struct CloneMachineRow {
  std::string name;
  std::optional<std::string> description;
  std::int32_t os_type = 0;
  core::Uuid os_profile;
  std::int64_t memory_count = 0;
  std::int32_t cpu_count = 0;
  std::string pool;  // the pool guid, decimal digits
  std::int32_t vdc = 0;
  std::int32_t hw_version = 4;
  std::int32_t service = 0;
  std::int32_t cpu_priority = 0;
  std::string guest;  // JSON text
  bool gi_object = false;
};

// The new row's id; Custom "INSERT vm.machine returned no row" when the statement gives none.
Result<VmId, DbError> insert_clone_machine(Tx& tx, const CloneMachineRow& row);

// Sets `cloned_from` of the VM's row.
Result<void, DbError> set_vm_cloned_from(Tx& tx, VmId vm_id, VmId source_id);

// The VM's `cloned_from`; none when the VM is absent or was not cloned.
Result<std::optional<VmId>, DbError> fetch_vm_cloned_from(Tx& tx, VmId vm_id);

// Sets `disk_sequencer` of the VM's row.
Result<void, DbError> set_clone_disk_sequencer(Tx& tx, VmId vm_id, std::int32_t n);

}  // namespace ndd::db::entities::vm
