/*
 * Registers, removes and lists the snapshots of VMs. Registration first refuses a guid that
 * belongs to something else, then writes the dataset row and assignment, and last copies the VM's
 * present configuration, ports and disks into holder rows. These steps are separate statements, so
 * they need one surrounding transaction to stand or fall together. Removal undoes this in a single
 * statement and frees a held port only when no other snapshot of the VM holds it. The reads choose
 * between an unrestricted statement and one limited by the user's grants.
 */
#include "db/entities/vm/snapshot.hpp"

#include <string_view>

#include "db/entities/vm/grants.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// On a known guid only the name and pool are refreshed; type and volsize stay, and an assignment
// that conflicts with an existing one keeps its first creation time. A new dataset row starts with
// volsize 0. The assignment's INSERT names no columns, so its values rely on the table's column
// order: VM, guid, creation time. AT TIME ZONE 'UTC' makes the result independent of the session's
// time zone: 86400 becomes 1970-01-02 00:00:00.
constexpr std::string_view kRegisterSnapshot = R"sql(WITH
dataset_to_insert AS (
    INSERT INTO storage.dataset (guid, name, pool, type, volsize)
    VALUES ($1, $2, $3, 2, 0)
    ON CONFLICT (guid) DO UPDATE SET name = EXCLUDED.name, pool = EXCLUDED.pool
),
snapshot_assignment AS (
    INSERT INTO vm.snapshot_assignment
    VALUES ($4, $5, to_timestamp($6) AT TIME ZONE 'UTC')
    ON CONFLICT DO NOTHING
)
UPDATE vm.machine SET modified = now() WHERE id = $7)sql";

// One allocation per holder row: a dual-stack port has several, and the IPv4 one is recorded.
// A holder row that a former registration of the snapshot wrote is not written again.
constexpr std::string_view kInsertSnapCfgHolder = R"sql(WITH
port_allocation AS (
    SELECT id FROM network.ippool_port_allocations WHERE port = $1
    ORDER BY family(address), id LIMIT 1
)
INSERT INTO vm.snap_cfg_holder
SELECT $2::numeric, $3::integer, $4::integer, (SELECT id FROM port_allocation), $5::integer, $6::bigint, $7::text, $8::text, to_timestamp($9) AT TIME ZONE 'UTC'
WHERE NOT EXISTS (SELECT 1 FROM vm.snap_cfg_holder WHERE guid = $2 AND vm_id = $3 AND port_id = $4))sql";

// The disk is looked up among the VM's assignments rather than taken as given; if it is not there,
// the subquery yields NULL and the hold is recorded without a disk. IS NOT DISTINCT FROM lets the
// duplicate check match such a NULL row too, which = would not.
constexpr std::string_view kInsertDiskHold = R"sql(WITH
disk_allocation AS (
    SELECT disk_guid FROM vm.disk_assignment WHERE machine_id = $1 AND disk_guid = $2 LIMIT 1
)
INSERT INTO vm.disk_holds
SELECT $3::numeric, $4::integer, (SELECT disk_guid FROM disk_allocation)
WHERE NOT EXISTS (
    SELECT 1 FROM vm.disk_holds
    WHERE snap_id = $3 AND vm_id = $4 AND disk_guid IS NOT DISTINCT FROM (SELECT disk_guid FROM disk_allocation)
))sql";

// The VM whose dataset the guid already is, other than $2: its root dataset, a disk, a snapshot.
constexpr std::string_view kDatasetOfAnotherVm = R"sql(SELECT owner FROM (
    SELECT id AS owner FROM vm.machine WHERE root_dataset = $1 AND id <> $2
    UNION ALL
    SELECT machine_id FROM vm.disk_assignment WHERE disk_guid = $1 AND machine_id <> $2
    UNION ALL
    SELECT machine_id FROM vm.snapshot_assignment WHERE guid = $1 AND machine_id <> $2
) o LIMIT 1)sql";

// A dataset row the guid already is that is not a snapshot of VM $2: the VM's own root dataset or
// disk, or a dataset no VM holds (a tenant's, a backup's, an image's).
constexpr std::string_view kDatasetOtherThanOwnSnapshot = R"sql(SELECT coalesce(type::text, 'null') AS type
FROM storage.dataset d
WHERE guid = $1 AND NOT (type IS NOT DISTINCT FROM 2 AND EXISTS (
    SELECT 1 FROM vm.snapshot_assignment sa WHERE sa.machine_id = $2 AND sa.guid = d.guid
)))sql";

// Both ownership checks must come before the first write, because the upsert would otherwise
// rename and move whatever dataset row already has the guid.
Result<void, DbError> register_snapshot_in_db(Tx& tx, VmId vm_id, const std::string& guid,
                                              const std::string& name, std::int64_t crtime) {
  auto pool = fetch_vm_pool_via_join(tx, vm_id);
  if (!pool) return unexpected(pool.error());
  if (!*pool) return unexpected(DbError::record_not_found(fmt::format("vm.machine pool for id={}", vm_id)));
  // The converted text is used for the checks and for the writes alike, so the guid that was
  // checked is the guid that is written.
  const std::string snap_guid = decimal_or_zero(guid);
  auto other = decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(kDatasetOfAnotherVm, snap_guid, vm_id);
    if (!rows) return unexpected(rows.error());
    if (auto row = rows->first()) return row->get<std::int32_t>("owner");
    return std::optional<std::int32_t>();
  });
  if (!other) return unexpected(other.error());
  if (*other)
    return unexpected(DbError::custom(fmt::format("storage.dataset guid={} belongs to VM {}", snap_guid, **other)));
  // Runs after the check for other VMs, so that case gets the error naming the owner. A type 2 row
  // already assigned to this VM passes, which allows a repeated registration; this VM's own disk
  // of type 3 is refused. A NULL type is read as the text null, so such a row is refused as well
  // rather than failing to decode.
  auto foreign = decoding([&]() -> Result<std::optional<std::string>, DbError> {
    auto rows = tx.query(kDatasetOtherThanOwnSnapshot, snap_guid, vm_id);
    if (!rows) return unexpected(rows.error());
    if (auto row = rows->first()) return row->get<std::string>("type");
    return std::optional<std::string>();
  });
  if (!foreign) return unexpected(foreign.error());
  if (*foreign)
    return unexpected(DbError::custom(
        fmt::format("storage.dataset guid={} (type {}) is no snapshot of VM {}", snap_guid, **foreign, vm_id)));
  const std::string pool_guid = decimal_or_zero((*pool)->pool_guid);

  if (auto r = tx.execute(kRegisterSnapshot, snap_guid, name, pool_guid, vm_id, snap_guid, crtime, vm_id); !r) {
    return unexpected(r.error());
  }

  // From here on an error returns after rows have been written, so the caller's transaction has to
  // roll back for nothing to remain.
  auto view = fetch_vm_get_v4(tx, 1, vm_id, true);
  if (!view) return unexpected(view.error());
  if (!*view) return unexpected(DbError::record_not_found(fmt::format("vm.machine id={}", vm_id)));
  const VmGetV4Row& vm = **view;
  // A missing description is stored in the holder rows as an empty string, not as NULL.
  const std::string description = vm.description.value_or(std::string());

  auto ports = fetch_vm_v4_ports(tx, vm_id);
  if (!ports) return unexpected(ports.error());
  // The configuration is repeated in each port's row: a VM with 2 ports and 4 CPUs gets two rows,
  // both with CPU count 4. A VM without ports gets no holder row, and so no stored configuration
  // for this snapshot. A port without an address allocation is still recorded, with NULL in its
  // place.
  for (const auto& port : *ports) {
    auto r = tx.execute(kInsertSnapCfgHolder, port.port_id, snap_guid, vm_id, port.port_id, vm.cpu_count,
                        vm.memory_count, vm.vm_name, description, vm.modified);
    if (!r) return unexpected(r.error());
  }

  auto disks = fetch_vm_v4_disks(tx, vm_id);
  if (!disks) return unexpected(disks.error());
  for (const auto& disk : *disks) {
    auto r = tx.execute(kInsertDiskHold, vm_id, decimal_or_zero(disk.guid), snap_guid, vm_id);
    if (!r) return unexpected(r.error());
  }
  return {};
}

// Strings are taken by value so that they live in the coroutine's frame while it is suspended; the
// lambda may capture them by reference because the frame outlasts the awaited transaction.
boost::asio::awaitable<Result<void, DbError>> register_snapshot_in_db(PgPool pool, VmId vm_id, std::string guid,
                                                                      std::string name, std::int64_t crtime) {
  co_return co_await pool.tx(
      [&](Tx& tx) { return register_snapshot_in_db(tx, vm_id, guid, name, crtime); });
}

// Every part sees the database as the statement began; they meet only through RETURNING. A
// released port goes with its held assignment, whether or not it had held allocations. The disk
// holds and the dataset row go only with this VM's assignment: a guid is the agent's word, and
// another VM's snapshot (or a dataset no VM holds) must not go with it.
constexpr std::string_view kRemoveVmSnapshotRecord = R"sql(WITH
holds_by_another_snapshots AS (
    SELECT sch.port_id, count(sch.port_id) AS another_holds
    FROM vm.snap_cfg_holder sch, vm.vale_port_assignment vpa
    WHERE sch.vm_id = $1 AND sch.port_id = vpa.port_id AND vpa.on_hold AND sch.guid != $2
    GROUP BY sch.port_id
),
delete_assignment AS (
    DELETE FROM vm.snapshot_assignment WHERE machine_id = $1 AND guid = $2 RETURNING guid
),
delete_snap_cfg AS (
    DELETE FROM vm.snap_cfg_holder
    WHERE vm_id = $1 AND (guid IN (SELECT guid FROM delete_assignment))
    RETURNING port_id
),
delete_port_assignment AS (
    DELETE FROM vm.vale_port_assignment
    WHERE on_hold
      AND (port_id NOT IN (SELECT port_id FROM holds_by_another_snapshots WHERE another_holds > 0))
      AND (port_id IN (SELECT port_id FROM delete_snap_cfg))
    RETURNING port_id
),
delete_ipp AS (
    DELETE FROM network.ippool_port_allocations
    WHERE on_hold AND (port IN (SELECT port_id FROM delete_port_assignment))
    RETURNING port, address
),
delete_blockaddr AS (
    DELETE FROM network.ippool_blockaddr
    WHERE (network_id, an_address) IN (
        SELECT vp.network_id, di.address
        FROM delete_ipp di
        JOIN network.vale_port vp ON vp.id = di.port
        JOIN network.network_instance n ON n.id = vp.network_id
        WHERE n.ext_managed_ippool = true
    )
),
delete_vale_port AS (
    DELETE FROM network.vale_port
    WHERE on_hold AND (id IN (SELECT port_id FROM delete_port_assignment))
    RETURNING id
),
delete_disk_hold AS (
    DELETE FROM vm.disk_holds WHERE snap_id IN (SELECT guid FROM delete_assignment)
)
DELETE FROM storage.dataset WHERE type = 2 AND guid IN (SELECT guid FROM delete_assignment))sql";

// Example: port 7 is on hold for snapshots A and B. Removing A deletes A's holder row, but B still
// counts as one hold, so the port, its assignment and its addresses stay. Removing B then finds no
// other hold and releases them. The count must leave out the snapshot's own guid, since the rows
// being deleted are still visible to it. A port that is not on hold loses only its holder row. The
// deleted row count is ignored, so an unknown guid is a success.
Result<void, DbError> remove_vm_snapshot_record(Tx& tx, VmId vm_id, const std::string& guid) {
  auto r = tx.execute(kRemoveVmSnapshotRecord, vm_id, decimal_or_zero(guid));
  if (!r) return unexpected(r.error());
  return {};
}

// The join on the pool drops a VM whose pool is NULL or has no row, so it reads as absent rather
// than as an error.
constexpr std::string_view kSnapshotTargetUnrestricted =
    "SELECT m.id, p.current_node, m.vdc, 1 AS role_id, m.hw_version, p.consuming\n"
    "FROM vm.machine m, storage.pool p\n"
    "WHERE m.pool = p.guid AND m.id = $1";

constexpr std::string_view kSnapshotTargetScopedSelect =
    "SELECT m.id, p.current_node, m.vdc, a.role_id AS role_id, m.hw_version, p.consuming\n"
    "FROM vm.machine m, grants_all a, storage.pool p\n"
    "WHERE m.id = $2 AND a.vdc_id = m.vdc AND m.pool = p.guid";
// Joined at compile time; the grants text takes $1 for the user id, which is why the select uses
// $2 for the VM.
constexpr std::string_view kSnapshotTargetRoleScoped = kRoleScoped<kSnapshotTargetScopedSelect>;

Result<std::optional<VmsSnapshotTargetRow>, DbError> fetch_vms_snapshot_target(Tx& tx, std::int32_t user_id,
                                                                               VmId vm_id, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmsSnapshotTargetRow>, DbError> {
    auto rows = unrestricted ? tx.query(kSnapshotTargetUnrestricted, vm_id)
                             : tx.query(kSnapshotTargetRoleScoped, user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto r = rows->first();
    if (!r) return std::optional<VmsSnapshotTargetRow>();
    // A NULL vdc fails the unrestricted read, whereas in the scoped statement it matches no grant
    // and gives no row.
    return std::optional(VmsSnapshotTargetRow{r->get<std::int32_t>("id"), r->get<std::int32_t>("current_node"),
                                              r->get<std::int32_t>("vdc"), r->get<std::optional<std::int32_t>>("role_id"),
                                              r->get<std::optional<std::int16_t>>("hw_version"),
                                              r->get<bool>("consuming")});
  });
}

// ORDER BY 3 means the third output column, the creation time in whole seconds; snapshots of the
// same second come in no fixed order. A snapshot without a dataset row is not listed.
constexpr std::string_view kVmSnapshotsUnrestricted =
    "SELECT sa.guid::text AS guid, ds.name, extract(epoch from sa.crtime)::bigint AS crtime, volsize AS size FROM "
    "vm.snapshot_assignment sa, storage.dataset ds WHERE ds.guid=sa.guid AND sa.machine_id=$1 ORDER BY 3";

constexpr std::string_view kVmSnapshotsScopedSelect =
    "SELECT sa.guid::text AS guid, ds.name, extract(epoch from sa.crtime)::bigint AS crtime, volsize AS size FROM "
    "vm.machine m, grants_all a, vm.status_map sm, vm.snapshot_assignment sa, storage.dataset ds WHERE m.id=$2 AND "
    "a.vdc_id=m.vdc AND sm.vm_id=m.id AND sa.guid=ds.guid AND sa.machine_id=m.id ORDER BY 3";
constexpr std::string_view kVmSnapshotsRoleScoped = kRoleScoped<kVmSnapshotsScopedSelect>;

// The first sort key is the guid as text, not as a number, so 10 can come before 9. Creation time
// is column 4 here because vm_id takes the second place; moving a column changes the order.
constexpr std::string_view kSnapshotListUnrestricted =
    "SELECT sa.guid::text AS guid, m.id AS vm_id, ds.name, extract(epoch from sa.crtime)::bigint AS crtime, volsize "
    "AS size FROM vm.machine m, vm.snapshot_assignment sa, storage.dataset ds WHERE sa.machine_id = m.id AND sa.guid "
    "= ds.guid ORDER BY 1, 4";

constexpr std::string_view kSnapshotListScopedSelect =
    "SELECT sa.guid::text AS guid, m.id AS vm_id, ds.name, extract(epoch from sa.crtime)::bigint AS crtime, volsize "
    "AS size FROM vm.machine m, grants_all a, vm.status_map sm, vm.snapshot_assignment sa, storage.dataset ds WHERE "
    "sa.machine_id=m.id AND a.vdc_id=m.vdc AND sm.vm_id=m.id AND sa.guid=ds.guid AND sa.machine_id=m.id ORDER BY 1, 4";
constexpr std::string_view kSnapshotListRoleScoped = kRoleScoped<kSnapshotListScopedSelect>;

namespace {
// Shared by both lists. Columns are read by name, so their positions may differ, but each
// statement must return guid, name, crtime and size.
VmSnapshotListRow snapshot_list_row(const Row& r) {
  return VmSnapshotListRow{r.get<std::string>("guid"), r.get<std::optional<std::string>>("name"),
                           r.get<std::int64_t>("crtime"), r.get<std::optional<std::int64_t>>("size")};
}
}  // namespace

Result<std::vector<VmSnapshotListRow>, DbError> fetch_vm_snapshots(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                   bool unrestricted) {
  return decoding([&]() -> Result<std::vector<VmSnapshotListRow>, DbError> {
    auto rows = unrestricted ? tx.query(kVmSnapshotsUnrestricted, vm_id)
                             : tx.query(kVmSnapshotsRoleScoped, user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmSnapshotListRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(snapshot_list_row(r));
    return out;
  });
}

Result<std::vector<SnapshotListRow>, DbError> fetch_snapshot_list(Tx& tx, std::int32_t user_id, bool unrestricted) {
  return decoding([&]() -> Result<std::vector<SnapshotListRow>, DbError> {
    // The unrestricted statement has no parameters, so user_id is not used on that path.
    auto rows = unrestricted ? tx.query(kSnapshotListUnrestricted) : tx.query(kSnapshotListRoleScoped, user_id);
    if (!rows) return unexpected(rows.error());
    std::vector<SnapshotListRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(SnapshotListRow{r.get<std::int32_t>("vm_id"), snapshot_list_row(r)});
    return out;
  });
}

}  // namespace ndd::db::entities::vm
