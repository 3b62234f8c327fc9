#include "db/entities/vm/clone.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

constexpr std::string_view kInsertMachine =
    "INSERT INTO vm.machine\n"
    "    (name, description, os_type, os_profile, memory_count, cpu_count, pool, vdc, hw_version, disk_sequencer, "
    "service, cpu_priority, status, guest, gi_object, nvme)\n"
    "VALUES\n"
    "    ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0, $10, $11, 10, $12::jsonb, $13, true)\n"
    "RETURNING id";

constexpr std::string_view kSetClonedFrom = "UPDATE vm.machine SET cloned_from = $1 WHERE id = $2";
constexpr std::string_view kFetchClonedFrom = "SELECT cloned_from FROM vm.machine WHERE id = $1";
constexpr std::string_view kSetDiskSequencer = "UPDATE vm.machine SET disk_sequencer = $1 WHERE id = $2";

}  // namespace

Result<VmId, DbError> insert_clone_machine(Tx& tx, const CloneMachineRow& row) {
  return decoding([&]() -> Result<VmId, DbError> {
    auto rows = tx.query(kInsertMachine, row.name, row.description, row.os_type, row.os_profile, row.memory_count,
                         row.cpu_count, row.pool, row.vdc, row.hw_version, row.service, row.cpu_priority, row.guest,
                         row.gi_object);
    if (!rows) return unexpected(rows.error());
    auto first = rows->first();
    if (!first) return unexpected(DbError::custom("INSERT vm.machine returned no row"));
    return first->get<VmId>("id");
  });
}

Result<void, DbError> set_vm_cloned_from(Tx& tx, VmId vm_id, VmId source_id) {
  auto r = tx.execute(kSetClonedFrom, source_id, vm_id);
  if (!r) return unexpected(r.error());
  return {};
}

Result<std::optional<VmId>, DbError> fetch_vm_cloned_from(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmId>, DbError> {
    auto rows = tx.query(kFetchClonedFrom, vm_id);
    if (!rows) return unexpected(rows.error());
    auto first = rows->first();
    if (!first) return std::nullopt;
    return first->get<std::optional<VmId>>("cloned_from");
  });
}

Result<void, DbError> set_clone_disk_sequencer(Tx& tx, VmId vm_id, std::int32_t n) {
  auto r = tx.execute(kSetDiskSequencer, n, vm_id);
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::vm
