// What a dataset transfer between two pools reads: the VM's source pool, node and root dataset,
// and the destination pool's node, addresses and guid. One statement each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::migration {

// Every column required: a NULL is a decoding error.
struct VmMigrationSourceInfo {
  std::string src_pool_name;
  std::int32_t src_node_id = 0;
  std::string src_ds_name;
  std::string src_ds_guid;

  static Result<VmMigrationSourceInfo, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct MigrationPoolInfo {
  std::int32_t dst_node_id = 0;
  std::string dst_node_ip;
  std::string pool_guid;
  std::string pool_lif;

  static Result<MigrationPoolInfo, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The first row; none is the custom error "VM migration source info not found for vm_id={}".
Result<VmMigrationSourceInfo, DbError> fetch_vm_migration_source_info(Tx& tx, std::int32_t vm_id);

// The first row; none is the custom error "Migration pool not found: {}".
Result<MigrationPoolInfo, DbError> fetch_migration_pool_info(Tx& tx, std::string_view pool_name);

}  // namespace ndd::db::entities::migration

namespace ndd::db::entities::migration {

// The snapshot a migration's sending side took, registered as a dataset of the VM: the snapshot
// row (type 2, in the pool named `pool_name`), its assignment to the VM with its creation time
// (seconds since the epoch, UTC), and the VM's modified time, in one statement. A guid already
// registered fails it whole; a pool name that names no pool writes nothing and is the custom
// error "Pool {} of snapshot {} not found" (run it in a transaction to keep it whole should the VM
// be gone too).
Result<void, DbError> migration_snapshot_register(Tx& tx, std::string_view snap_guid, std::string_view snap_name,
                                                  std::string_view pool_name, std::int32_t vm_id,
                                                  std::int64_t creation);

// The rows of a snapshot a migration's sending side took, once it is asked removed: its assignment
// to VM `vm_id` and its snapshot dataset (type 2) with it; another VM's rows stay. The rows deleted.
Result<std::uint64_t, DbError> forget_migration_snapshot(Tx& tx, std::int32_t vm_id, std::string_view snap_guid);

}  // namespace ndd::db::entities::migration
