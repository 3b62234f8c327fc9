// What a new VM's creation reads and writes in the cluster database: the OS profile's details,
// its image distribution and clone source, the machine row with its disk sequence, and the space
// a creation holds against its vDC's storage quota until the storage agent has registered the
// VM's disks. Every function runs on the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

// The profile as a VM made from it needs it; every column is required (a NULL fails the read).
struct OsProfileDetailsRow {
  core::Uuid id;
  std::int32_t type_id = 0;
  std::int64_t min_size = 0;
  std::string net_link_pattern;
  std::int32_t zero_based_link = 0;
  std::string default_shell;
  std::string os_name;
  std::int32_t gc_id = 0;
  std::string gc_name;

  static Result<OsProfileDetailsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The profile `id` with its OS type, OS name (left join) and guest customisation; with `os_type`
// the OS type must also be that one. None when nothing matches.
Result<std::optional<OsProfileDetailsRow>, DbError> fetch_os_profile_details(
    Tx& tx, const core::Uuid& id, std::optional<std::int32_t> os_type = std::nullopt);

// The profile's per_pool_status; none when there is no row or the column is NULL.
Result<std::optional<nlohmann::json>, DbError> fetch_os_profile_pool_status(Tx& tx, const core::Uuid& id);

struct OsProfileCloneSourceRow {
  std::string zvol;
  std::optional<std::int32_t> sector_logical;
  std::optional<std::int32_t> sector_physical;
  std::optional<std::int64_t> incarnation;  // Unix seconds

  static Result<OsProfileCloneSourceRow, DbError> decode(const Row& row, std::string_view prefix);
};
Result<std::optional<OsProfileCloneSourceRow>, DbError> fetch_os_profile_clone_source(Tx& tx, const core::Uuid& id);

struct NewVmMachine {
  std::string name;
  std::optional<std::string> description;
  std::int32_t os_type = 0;
  core::Uuid os_profile;
  std::int64_t memory_count = 0;
  std::int32_t cpu_count = 0;
  std::string pool;  // the pool guid's decimal text
  std::int32_t vdc = 0;
  std::int32_t hw_version = 4;
  std::int32_t service = 0;
  std::int32_t cpu_priority = 1;
  std::string guest;  // JSON text
  bool gi_object = false;
};

// The machine row of a VM being created (admin status 10, disk_sequencer 0, nvme); its id.
// Custom error "INSERT vm.machine returned no row" when the statement returns none.
Result<VmId, DbError> insert_vm_machine(Tx& tx, const NewVmMachine& vm);

Result<void, DbError> set_vm_disk_sequencer(Tx& tx, VmId vm_id, std::int32_t value);

// Serialises the creations of one vDC until the transaction ends, so that the quota check and the
// rows that make the new VM count against the quota are one step for concurrent creations.
Result<void, DbError> lock_vdc_creation(Tx& tx, std::int32_t vdc);

// The whole GiB held by the vDC's creations whose disks the storage agent has not registered yet
// (their VM still exists and has no root dataset).
Result<std::int64_t, DbError> fetch_vdc_space_in_creation(Tx& tx, std::int32_t vdc);

// Whether the VM's creation is under way in the database: its observed status is 7 (creating),
// or its creation still holds space against the quota (from the commit of its rows until its
// disks are registered).
Result<bool, DbError> vm_creation_in_progress(Tx& tx, VmId vm_id);

// Holds `space_gb` for the VM being created against its vDC's storage quota.
Result<void, DbError> hold_creation_space(Tx& tx, VmId vm_id, std::int32_t vdc, std::int64_t space_gb);
// The hold goes once the VM's disks are registered, its creation is marked failed or its request
// timed out, or the VM is deleted.
Result<void, DbError> release_creation_space(Tx& tx, VmId vm_id);

}  // namespace ndd::db::entities::vm
