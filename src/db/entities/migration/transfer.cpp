/*
 * Reads both ends of a dataset transfer, and adds or removes the rows of the snapshot that a
 * migration's sending side took. The two fetches turn a missing row into a custom error, so
 * callers get either a complete record or a failure. Registration and removal each chain their
 * writes inside one statement and are matched by the same VM id and snapshot guid. All of them run
 * in the caller's transaction and leave commit or rollback to it.
 */
#include "db/entities/migration/transfer.hpp"

#include <fmt/format.h>

namespace ndd::db::entities::migration {

namespace {

// The joins are inner ones: a VM without a status_map row, a pool or a root dataset gives no row
// and ends as the not-found error. The source node is the pool's current_node.
constexpr std::string_view kFetchVmMigrationSourceInfo =
    "SELECT p.name AS src_pool_name,\n"
    "       p.current_node AS src_node_id,\n"
    "       d.name AS src_ds_name,\n"
    "       d.guid::text AS src_ds_guid\n"
    "FROM vm.machine m, vm.status_map sm, storage.pool p, storage.dataset d\n"
    "WHERE m.id = $1\n"
    "  AND m.pool = p.guid\n"
    "  AND m.root_dataset = d.guid\n"
    "  AND sm.vm_id = m.id";

constexpr std::string_view kFetchMigrationPoolInfo =
    "SELECT n.id AS dst_node_id,\n"
    "       host(n.publicnet_inet) AS dst_node_ip,\n"
    "       p.guid::text AS pool_guid,\n"
    "       host(p.lif) AS pool_lif\n"
    "FROM node.node n, storage.pool p\n"
    "WHERE p.name = $1 AND n.id = p.current_node";

}  // namespace

Result<VmMigrationSourceInfo, DbError> VmMigrationSourceInfo::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return VmMigrationSourceInfo{field<std::string>(row, p, "src_pool_name"), field<std::int32_t>(row, p, "src_node_id"),
                                 field<std::string>(row, p, "src_ds_name"), field<std::string>(row, p, "src_ds_guid")};
  });
}

Result<MigrationPoolInfo, DbError> MigrationPoolInfo::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return MigrationPoolInfo{field<std::int32_t>(row, p, "dst_node_id"), field<std::string>(row, p, "dst_node_ip"),
                             field<std::string>(row, p, "pool_guid"), field<std::string>(row, p, "pool_lif")};
  });
}

Result<VmMigrationSourceInfo, DbError> fetch_vm_migration_source_info(Tx& tx, std::int32_t vm_id) {
  auto row = read_one<VmMigrationSourceInfo>(tx, kFetchVmMigrationSourceInfo, vm_id);
  if (!row) return unexpected(std::move(row.error()));
  // The outer result carries a database or decoding failure; the inner optional is empty when the
  // statement matched nothing.
  if (!*row) return unexpected(DbError::custom(fmt::format("VM migration source info not found for vm_id={}", vm_id)));
  return std::move(**row);
}

Result<MigrationPoolInfo, DbError> fetch_migration_pool_info(Tx& tx, std::string_view pool_name) {
  auto row = read_one<MigrationPoolInfo>(tx, kFetchMigrationPoolInfo, pool_name);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(DbError::custom(fmt::format("Migration pool not found: {}", pool_name)));
  return std::move(**row);
}

}  // namespace ndd::db::entities::migration

namespace ndd::db::entities::migration {

namespace {

// Each part writes only what the one before it wrote: a pool name that names no pool writes
// nothing at all, which the final update's count tells.
constexpr std::string_view kMigrationSnapshotRegister =
    "WITH sd2reg AS (INSERT INTO storage.dataset (guid, name, pool, type, volsize) "
    "SELECT $1::numeric, $2, p.guid, 2, 0 FROM storage.pool p WHERE p.name = $3 RETURNING guid), "
    "sa2reg AS (INSERT INTO vm.snapshot_assignment SELECT $4::integer, $5::numeric, to_timestamp($6::double precision) AT TIME "
    "ZONE 'UTC' FROM sd2reg RETURNING guid) "
    "UPDATE vm.machine SET modified = now() WHERE id = $7 AND EXISTS (SELECT 1 FROM sa2reg)";

// The dataset is found through the assignment just deleted, so a guid not assigned to this VM
// removes nothing. PostgreSQL counts the last DELETE alone: the result is the number of datasets
// removed, without the assignments.
constexpr std::string_view kForgetMigrationSnapshot =
    "WITH sa AS (DELETE FROM vm.snapshot_assignment WHERE machine_id = $1 AND guid = $2::numeric RETURNING guid) "
    "DELETE FROM storage.dataset WHERE guid IN (SELECT guid FROM sa) AND type = 2";

}  // namespace

Result<std::uint64_t, DbError> forget_migration_snapshot(Tx& tx, std::int32_t vm_id, std::string_view snap_guid) {
  return rows_affected(tx, kForgetMigrationSnapshot, vm_id, snap_guid);
}

Result<void, DbError> migration_snapshot_register(Tx& tx, std::string_view snap_guid, std::string_view snap_name,
                                                  std::string_view pool_name, std::int32_t vm_id,
                                                  std::int64_t creation) {
  // The guid fills $1 and $5 and the VM id $4 and $7, so the arguments must keep this order.
  auto done = rows_affected(tx, kMigrationSnapshotRegister, snap_guid, snap_name, pool_name, vm_id, snap_guid,
                            creation, vm_id);
  if (!done) return unexpected(std::move(done.error()));
  // The count is that of the final UPDATE, so zero also comes from a VM id that matches no
  // machine. Returning an error then lets the caller roll back what the inserts wrote.
  if (*done == 0)
    return unexpected(DbError::custom(fmt::format("Pool {} of snapshot {} not found", pool_name, snap_name)));
  return {};
}

}  // namespace ndd::db::entities::migration
