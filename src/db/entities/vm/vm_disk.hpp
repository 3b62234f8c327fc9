// A VM's disks: the datasets of type 3 assigned to it in vm.disk_assignment. What the disk
// methods read and write (label, removal, resize, addition, rate limits) and what the storage
// agents' replies record. Guids are decimal text (Decimal), bound as numeric. One statement per
// function on the caller's handle; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The disk assigned to the VM and the VM within the caller's scope (unrestricted: any VM).
Result<bool, DbError> vm_disk_label_visible(Tx& tx, std::int32_t user_id, VmId vm_id, const Decimal& guid,
                                            bool unrestricted);
// The label (ud_name) of the disk dataset: absent without a type-3 row, an absent value for NULL.
Result<std::optional<std::optional<std::string>>, DbError> fetch_disk_label(Tx& tx, const Decimal& guid);
Result<void, DbError> update_disk_label(Tx& tx, const Decimal& guid, const std::optional<std::string>& label);
Result<void, DbError> touch_vm_modified(Tx& tx, VmId vm_id);

// The VM, one of its disks in the VM's own pool, and the caller's role on the VM's vDC.
struct VmDiskRoleRow {
  std::optional<std::int32_t> role_id;
  std::int32_t vm_id = 0;
  Decimal disk_guid;
  std::string dataset_name;
  std::optional<std::int32_t> current_node;  // none while no node serves the pool
  bool consuming = false;
};
Result<std::optional<VmDiskRoleRow>, DbError> fetch_vm_disk_role(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                 const Decimal& guid, bool unrestricted);
// Marks every assignment of a disk that a snapshot holds as on hold: true when the disk is held.
Result<bool, DbError> mark_held_disk(Tx& tx, const Decimal& guid);
// The disk's assignment to the VM and its dataset go (the dataset only when it was this VM's),
// and the VM's modified time is touched, in one statement.
Result<void, DbError> remove_disk_from_db(Tx& tx, VmId vm_id, const Decimal& guid);

// The VM's disk of type 3 with that guid.
struct VmDiskSizeRow {
  Decimal guid;
  std::int64_t volsize = 0;
  std::string name;
};
Result<std::optional<VmDiskSizeRow>, DbError> fetch_vm_disk_size(Tx& tx, VmId vm_id, const Decimal& guid);
// The new size of the VM's own disk (a guid not assigned to the VM changes nothing).
Result<void, DbError> update_disk_size(Tx& tx, VmId vm_id, const Decimal& guid, std::int64_t size);

// A new disk as its storage agent reports it: its dataset, its assignment and the VM's modified
// time in one statement.
struct NewVmDisk {
  Decimal guid;
  std::string name;
  std::string pool;  // decimal text, cast by the statement
  std::int64_t volsize = 0;
  std::int32_t sector_logical = 512;
  std::int32_t sector_physical = 4096;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::string> label;
  VmId vm_id = 0;
  std::int32_t slot = 10;
};
Result<void, DbError> insert_disk_to_db(Tx& tx, const NewVmDisk& disk);
// The VM's next disk sequence number; RecordNotFound "vm.machine id=<id>" without the VM.
Result<std::int32_t, DbError> next_disk_sequence(Tx& tx, VmId vm_id);

// The rate limits' view of a disk of the VM.
struct VmDiskAccessRow {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> role_id;
  std::optional<std::int16_t> hw_version;
  std::optional<std::int32_t> slot;
  std::int32_t vm_status = 0;
  std::optional<std::int32_t> rhost;
};
Result<std::int64_t, DbError> count_vm_disk_assignments(Tx& tx, VmId vm_id, const Decimal& guid);
Result<std::optional<VmDiskAccessRow>, DbError> fetch_vm_disk_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                     const Decimal& guid, bool unrestricted);
// A limit left alone, cleared (NULL) or set.
struct DiskLimit {
  bool present = false;
  std::optional<std::int32_t> value;
};
// The limits given on the disk's dataset row (type 3); changes nothing when neither is given.
Result<void, DbError> update_disk_ratelimit(Tx& tx, const Decimal& guid, DiskLimit mbps, DiskLimit iops);

}  // namespace ndd::db::entities::vm
