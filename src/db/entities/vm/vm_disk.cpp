/*
 * Looks up, labels, resizes, limits, adds and removes the disks of a VM, which are storage.dataset
 * rows of type 3 tied to it by vm.disk_assignment. The user-facing lookups come in two texts: the
 * unrestricted one binds VM and GUID, while the role-scoped one binds the user id first and also
 * requires a grant on the VM's vDC. The writers take no user id and check no grant, so a caller
 * has to do its lookup beforehand. Every statement runs on the caller's Tx, and nothing here
 * commits.
 */
#include "db/entities/vm/vm_disk.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/entities/vm/grants.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// The parameters are numbered differently from the scoped text: here $1 is the VM and $2 the GUID,
// there $1 is the user, $2 the VM and $3 the GUID. The two argument lists in vm_disk_label_visible
// follow this.
constexpr std::string_view kLabelVisibleUnrestricted =
    "SELECT m.id AS vm_id, NULL::integer AS role_id\n"
    "FROM vm.machine m\n"
    "JOIN vm.disk_assignment da ON da.machine_id = m.id\n"
    "JOIN storage.dataset ds ON ds.guid = da.disk_guid\n"
    "WHERE m.id = $1 AND ds.guid = $2";

constexpr std::string_view kLabelVisibleScopedSelect =
    "SELECT\n"
    "    m.id AS vm_id,\n"
    "    a.role_id AS role_id\n"
    "FROM\n"
    "    vm.machine m,\n"
    "    storage.dataset ds,\n"
    "    vm.disk_assignment da,\n"
    "    grants_all a\n"
    "WHERE\n"
    "    m.id = $2 AND\n"
    "    ds.guid = $3 AND\n"
    "    a.vdc_id = m.vdc AND\n"
    "    ds.guid = da.disk_guid AND\n"
    "    da.machine_id = m.id";
// The select is wrapped at compile time. It reads grants_all without defining it and leaves $1
// unused, so the wrapper has to supply the CTE, and $1 stays the user id.
constexpr std::string_view kLabelVisibleScoped = kRoleScoped<kLabelVisibleScopedSelect>;

// The type test makes a GUID of another kind of dataset count as not found; 3 is the type that
// insert_disk_to_db stores.
constexpr std::string_view kFetchDiskLabel = "SELECT ud_name FROM storage.dataset WHERE guid = $1 AND type = 3";
constexpr std::string_view kUpdateDiskLabel = "UPDATE storage.dataset SET ud_name = $1 WHERE guid = $2 AND type = 3";
// The VM views derive incarnation from modified, so this touch is what makes a disk change visible
// there. NOW() is the start of the transaction: several touches in one transaction store the same
// time.
constexpr std::string_view kTouchVmModified = "UPDATE vm.machine SET modified = NOW() WHERE id = $1";

// The pool must be the VM's and the dataset's at once, so a disk lying in a pool other than its
// VM's gives no row. role_id is a fixed 1, as no grant is consulted.
constexpr std::string_view kDiskRoleUnrestricted =
    "SELECT\n"
    "    1 AS role_id, m.id AS vm_id, ds.guid AS disk_guid,\n"
    "    ds.name AS dataset_name, p.current_node, p.consuming\n"
    "FROM\n"
    "    vm.machine m, storage.dataset ds, vm.disk_assignment da, storage.pool p\n"
    "WHERE\n"
    "    m.id = $1 AND ds.guid = $2 AND\n"
    "    da.machine_id = m.id AND da.disk_guid = ds.guid AND\n"
    "    p.guid = m.pool AND p.guid = ds.pool";

constexpr std::string_view kDiskRoleScopedSelect =
    "SELECT\n"
    "    a.role_id, m.id AS vm_id, ds.guid AS disk_guid,\n"
    "    ds.name AS dataset_name, p.current_node, p.consuming\n"
    "FROM\n"
    "    grants_all a, vm.machine m, storage.dataset ds, vm.disk_assignment da, storage.pool p\n"
    "WHERE\n"
    "    m.id = $2 AND ds.guid = $3 AND\n"
    "    a.vdc_id = m.vdc AND da.machine_id = m.id AND\n"
    "    da.disk_guid = ds.guid AND p.guid = m.pool AND p.guid = ds.pool";
constexpr std::string_view kDiskRoleScoped = kRoleScoped<kDiskRoleScopedSelect>;

// Without a row in disk_holds the CTE is empty and the update changes nothing. Several holds on
// one disk collapse into a single GUID.
constexpr std::string_view kMarkHeldDisk =
    "WITH holder AS (\n"
    "    SELECT disk_guid FROM vm.disk_holds WHERE disk_guid = $1 GROUP BY disk_guid\n"
    ")\n"
    "UPDATE vm.disk_assignment SET on_hold = true\n"
    "WHERE disk_guid IN (SELECT disk_guid FROM holder) RETURNING disk_guid";

// The dataset goes only with this VM's assignment: a reply naming another VM's disk deletes no
// dataset of that VM.
constexpr std::string_view kRemoveDiskFromDb =
    "WITH\n"
    "delete_assignment AS (\n"
    "    DELETE FROM vm.disk_assignment WHERE machine_id = $1 AND disk_guid = $2 RETURNING disk_guid\n"
    "),\n"
    "delete_dataset AS (\n"
    "    DELETE FROM storage.dataset WHERE type = 3 AND guid = $2\n"
    "        AND guid IN (SELECT disk_guid FROM delete_assignment)\n"
    ")\n"
    "UPDATE vm.machine SET modified = now() WHERE id = $1";

// Joined through the assignment, so the size of a disk that belongs to another VM is not returned.
constexpr std::string_view kFetchVmDiskSize =
    "SELECT d.guid, d.volsize, d.name\n"
    "FROM vm.machine m, vm.disk_assignment da, storage.dataset d\n"
    "WHERE m.id = da.machine_id AND da.disk_guid = d.guid AND d.type = 3 AND m.id = $1 AND d.guid = $2";

// Only a disk assigned to the VM the request named grows.
constexpr std::string_view kUpdateDiskSize =
    "UPDATE storage.dataset SET volsize = $1 WHERE guid = $2 AND type = 3\n"
    "    AND guid IN (SELECT disk_guid FROM vm.disk_assignment WHERE machine_id = $3)";
constexpr std::string_view kTouchVmModifiedLower = "UPDATE vm.machine SET modified = now() WHERE id = $1";

// One statement for the dataset, its assignment and the VM's modified time, so a failure in one
// undoes all three. PostgreSQL runs both INSERTs to completion even though the main UPDATE never
// reads from them. $1 (GUID) and $10 (VM id) are each used twice.
constexpr std::string_view kInsertDiskToDb =
    "WITH\n"
    "dataset_to_insert AS (\n"
    "INSERT INTO storage.dataset (guid, name, pool, type, volsize, sector_logical, sector_physical, iops_limit, "
    "mbps_limit, ud_name)\n"
    "VALUES ($1, $2, $3::numeric, 3, $4, $5, $6, $7, $8, $9)\n"
    "),\n"
    "dataset_assignment AS (\n"
    "INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot)\n"
    "VALUES ($10, $1, $11)\n"
    ")\n"
    "UPDATE vm.machine SET modified = now() WHERE id = $10";

// Returns the value after the increment: a stored 4 becomes 5 and 5 is returned. The row lock
// taken by the UPDATE makes concurrent callers wait, so two transactions can't commit the same
// number. A rollback also takes the increment back, unlike with a PostgreSQL sequence.
constexpr std::string_view kNextDiskSequence =
    "UPDATE vm.machine SET disk_sequencer = disk_sequencer + 1 WHERE id = $1 RETURNING disk_sequencer";

constexpr std::string_view kCountVmDiskAssignments =
    "SELECT count(*) AS cnt FROM vm.disk_assignment WHERE machine_id = $1 AND disk_guid = $2";

// Joins no pool, unlike the disk role lookup, so a disk is found here whichever pool it lies in.
constexpr std::string_view kDiskAccessUnrestricted =
    "SELECT\n"
    "    m.id AS vm_id,\n"
    "    1 AS role_id,\n"
    "    m.hw_version,\n"
    "    da.slot,\n"
    "    m.status AS vm_status,\n"
    "    m.rhost\n"
    "FROM\n"
    "    vm.machine m,\n"
    "    vm.disk_assignment da,\n"
    "    storage.dataset ds\n"
    "WHERE\n"
    "    m.id = $1 AND\n"
    "    ds.guid = $2 AND\n"
    "    da.machine_id = m.id AND\n"
    "    da.disk_guid = ds.guid";

constexpr std::string_view kDiskAccessScopedSelect =
    "SELECT\n"
    "    m.id AS vm_id,\n"
    "    a.role_id AS role_id,\n"
    "    m.hw_version,\n"
    "    da.slot,\n"
    "    m.status AS vm_status,\n"
    "    m.rhost\n"
    "FROM\n"
    "    vm.machine m,\n"
    "    grants_all a,\n"
    "    vm.disk_assignment da,\n"
    "    storage.dataset ds\n"
    "WHERE\n"
    "    m.id = $2 AND\n"
    "    ds.guid = $3 AND\n"
    "    a.vdc_id = m.vdc AND\n"
    "    da.machine_id = m.id AND\n"
    "    da.disk_guid = ds.guid";
constexpr std::string_view kDiskAccessScoped = kRoleScoped<kDiskAccessScopedSelect>;

}  // namespace

Result<bool, DbError> vm_disk_label_visible(Tx& tx, std::int32_t user_id, VmId vm_id, const Decimal& guid,
                                            bool unrestricted) {
  auto rows = unrestricted ? tx.query(kLabelVisibleUnrestricted, vm_id, guid)
                           : tx.query(kLabelVisibleScoped, user_id, vm_id, guid);
  if (!rows) return unexpected(rows.error());
  // Only the presence of a row counts; the selected vm_id and role_id are not read.
  return rows->first().has_value();
}

// The two optional levels differ in meaning: the outer one is empty when no disk has this GUID,
// the inner one when the disk exists but its ud_name is NULL.
Result<std::optional<std::optional<std::string>>, DbError> fetch_disk_label(Tx& tx, const Decimal& guid) {
  return decoding([&]() -> Result<std::optional<std::optional<std::string>>, DbError> {
    auto rows = tx.query(kFetchDiskLabel, guid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return std::optional(row->get<std::optional<std::string>>("ud_name"));
  });
}

// An absent label is bound as NULL and clears the stored one. The VM's modified time stays as it
// is; touch_vm_modified is the separate step for that. A GUID that matches no disk is not an
// error.
Result<void, DbError> update_disk_label(Tx& tx, const Decimal& guid, const std::optional<std::string>& label) {
  auto r = tx.execute(kUpdateDiskLabel, label, guid);
  if (!r) return unexpected(r.error());
  return {};
}

Result<void, DbError> touch_vm_modified(Tx& tx, VmId vm_id) {
  auto r = tx.execute(kTouchVmModified, vm_id);
  if (!r) return unexpected(r.error());
  return {};
}

Result<std::optional<VmDiskRoleRow>, DbError> fetch_vm_disk_role(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                 const Decimal& guid, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmDiskRoleRow>, DbError> {
    auto rows = unrestricted ? tx.query(kDiskRoleUnrestricted, vm_id, guid)
                             : tx.query(kDiskRoleScoped, user_id, vm_id, guid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmDiskRoleRow{.role_id = row->get<std::optional<std::int32_t>>("role_id"),
                         .vm_id = row->get<std::int32_t>("vm_id"),
                         .disk_guid = row->get<std::string>("disk_guid"),
                         .dataset_name = row->get<std::string>("dataset_name"),
                         .current_node = row->get<std::optional<std::int32_t>>("current_node"),
                         .consuming = row->get<bool>("consuming")};
  });
}

// True only when the disk has both a hold and an assignment row to mark; false means that nothing
// was changed.
Result<bool, DbError> mark_held_disk(Tx& tx, const Decimal& guid) {
  auto rows = tx.query(kMarkHeldDisk, guid);
  if (!rows) return unexpected(rows.error());
  return rows->first().has_value();
}

// Success doesn't tell whether a disk was deleted: if the GUID isn't assigned to this VM, both
// deletes match nothing and only modified moves on.
Result<void, DbError> remove_disk_from_db(Tx& tx, VmId vm_id, const Decimal& guid) {
  auto r = tx.execute(kRemoveDiskFromDb, vm_id, guid);
  if (!r) return unexpected(r.error());
  return {};
}

Result<std::optional<VmDiskSizeRow>, DbError> fetch_vm_disk_size(Tx& tx, VmId vm_id, const Decimal& guid) {
  return decoding([&]() -> Result<std::optional<VmDiskSizeRow>, DbError> {
    auto rows = tx.query(kFetchVmDiskSize, vm_id, guid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmDiskSizeRow{.guid = row->get<std::string>("guid"),
                         .volsize = row->get<std::int64_t>("volsize"),
                         .name = row->get<std::string>("name")};
  });
}

// Two statements, so an error from the second leaves the new size pending in the transaction, and
// the caller must roll back to drop it. The arguments follow the placeholders, not the signature:
// size, GUID, VM.
Result<void, DbError> update_disk_size(Tx& tx, VmId vm_id, const Decimal& guid, std::int64_t size) {
  if (auto r = tx.execute(kUpdateDiskSize, size, guid, vm_id); !r) return unexpected(r.error());
  if (auto r = tx.execute(kTouchVmModifiedLower, vm_id); !r) return unexpected(r.error());
  return {};
}

Result<void, DbError> insert_disk_to_db(Tx& tx, const NewVmDisk& d) {
  // Bound by position, $1 to $11, in the order of the statement's column lists; the label is $9,
  // the VM $10 and the slot $11. Reordering either side alone would store values in the wrong
  // columns.
  auto r = tx.execute(kInsertDiskToDb, d.guid, d.name, d.pool, d.volsize, d.sector_logical, d.sector_physical,
                      d.iops_limit, d.mbps_limit, d.label, d.vm_id, d.slot);
  if (!r) return unexpected(r.error());
  return {};
}

Result<std::int32_t, DbError> next_disk_sequence(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::int32_t, DbError> {
    auto rows = tx.query(kNextDiskSequence, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // An unknown VM is an error here, not an empty result, because the caller needs a number to go
    // on with.
    if (!row) return unexpected(DbError::record_not_found(fmt::format("vm.machine id={}", vm_id)));
    return row->get<std::int32_t>("disk_sequencer");
  });
}

Result<std::int64_t, DbError> count_vm_disk_assignments(Tx& tx, VmId vm_id, const Decimal& guid) {
  return decoding([&]() -> Result<std::int64_t, DbError> {
    auto rows = tx.query(kCountVmDiskAssignments, vm_id, guid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // count(*) without GROUP BY yields one row even when nothing matches, so this is only a
    // fallback.
    if (!row) return std::int64_t{0};
    return row->get<std::int64_t>("cnt");
  });
}

// Fetches the role, hardware version, slot, VM status and rhost in one row, so they all come from
// the same snapshot. Unrestricted callers get role 1.
Result<std::optional<VmDiskAccessRow>, DbError> fetch_vm_disk_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                     const Decimal& guid, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmDiskAccessRow>, DbError> {
    auto rows = unrestricted ? tx.query(kDiskAccessUnrestricted, vm_id, guid)
                             : tx.query(kDiskAccessScoped, user_id, vm_id, guid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmDiskAccessRow{.vm_id = row->get<std::int32_t>("vm_id"),
                           .role_id = row->get<std::optional<std::int32_t>>("role_id"),
                           .hw_version = row->get<std::optional<std::int16_t>>("hw_version"),
                           .slot = row->get<std::optional<std::int32_t>>("slot"),
                           .vm_status = row->get<std::int32_t>("vm_status"),
                           .rhost = row->get<std::optional<std::int32_t>>("rhost")};
  });
}

// A limit whose present flag is false keeps its stored value. The VM's modified time is not
// changed here.
Result<void, DbError> update_disk_ratelimit(Tx& tx, const Decimal& guid, DiskLimit mbps, DiskLimit iops) {
  // With neither limit given the SET list would be empty, which is not valid SQL, so this succeeds
  // without a query.
  if (!mbps.present && !iops.present) return {};
  // The columns given, in a fixed order: one statement text per combination.
  std::string sql = "UPDATE storage.dataset SET ";
  std::vector<db::Param> params;
  if (mbps.present) {
    // Pushed before the placeholder is written, so params.size() is already its 1-based number.
    // Both limits give "mbps_limit = $1, iops_limit = $2 WHERE guid = $3"; iops alone gives
    // "iops_limit = $1 WHERE guid = $2".
    params.emplace_back(mbps.value);
    sql += fmt::format("mbps_limit = ${}", params.size());
  }
  if (iops.present) {
    params.emplace_back(iops.value);
    // The comma is needed only when mbps_limit was written before it.
    sql += fmt::format("{}iops_limit = ${}", mbps.present ? ", " : "", params.size());
  }
  params.emplace_back(guid);
  sql += fmt::format(" WHERE guid = ${} AND type = 3", params.size());
  // Only column names and placeholder numbers are formatted into the text; the limits and the GUID
  // travel as bound parameters.
  auto r = tx.exec_params(sql, params);
  if (!r) return unexpected(r.error().as(DbErrorKind::Execution));
  return {};
}

}  // namespace ndd::db::entities::vm
