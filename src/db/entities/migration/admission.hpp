// What vm-migrate reads of a VM before it records a migration: the VM's placement, lock and
// creation mark, and its observed status. One statement each on the caller's handle.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::migration {

struct MigrationVmRow {
  std::int32_t id = 0;
  std::int32_t vdc = 0;
  std::optional<bool> locked;
  std::optional<bool> create_completed;
  Decimal pool;  // the pool's guid
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;

  static Result<MigrationVmRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The VM's vm.machine row, or none.
Result<std::optional<MigrationVmRow>, DbError> find_migration_vm(Tx& tx, std::int32_t vm_id);

// The VM's observed status (vm.status_map), or none when it has no row.
Result<std::optional<std::int32_t>, DbError> fetch_vm_status_id(Tx& tx, std::int32_t vm_id);

}  // namespace ndd::db::entities::migration

namespace ndd::db::entities::migration {

// The VM's place after a live migration: rhost (none: the node serving its pool) and last_node,
// in one update; the rows changed.
Result<std::uint64_t, DbError> set_vm_placement(Tx& tx, std::int32_t vm_id, std::optional<std::int32_t> rhost,
                                                std::int32_t last_node);

}  // namespace ndd::db::entities::migration
