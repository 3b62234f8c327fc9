/*
 * Reads the import area and writes the rows of a VM imported from it. A VM that keeps its id is
 * inserted together with its root dataset; a new one gets its id from the insert, and its disk
 * sequencer and root dataset follow in separate calls. Disks, ports and the progress record are
 * then added under that id, most steps also appending to the status history. These functions run
 * on the caller's transaction, and ids that were set explicitly require the sequences to be
 * advanced afterwards.
 */
#include "db/entities/vm/import_area.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// ORDER BY 7 means the seventh output column, start_ts, here and in the scoped form. A column
// inserted before it would silently change the order; entries without a start time come last.
constexpr std::string_view kImportAreaList =
    "SELECT dataset, duration, full_size, transferred, local_ip::text AS local_ip, peer_ip::text AS peer_ip, "
    "extract(epoch from start_ts)::bigint AS start_ts, extract(epoch from finish_ts)::bigint AS finish_ts, "
    "pool_name, pool_guid::text AS pool_guid, finished, vm_item::text AS vm_item, gi_object FROM vm.import_area "
    "ORDER BY 7";

// The VDC is read from the vm_item JSON. An entry with no vm_item or no "vdc" in it compares as
// null and stays hidden from scoped callers. EXISTS returns an entry once, however many scope rows
// match.
constexpr std::string_view kImportAreaListScoped =
    "SELECT ia.dataset, ia.duration, ia.full_size, ia.transferred, ia.local_ip::text AS local_ip, "
    "ia.peer_ip::text AS peer_ip, extract(epoch from ia.start_ts)::bigint AS start_ts, "
    "extract(epoch from ia.finish_ts)::bigint AS finish_ts, ia.pool_name, ia.pool_guid::text AS pool_guid, "
    "ia.finished, ia.vm_item::text AS vm_item, ia.gi_object FROM vm.import_area ia WHERE EXISTS ( SELECT 1 FROM "
    "management.user_role_scope urs WHERE urs.user_id = $1 AND urs.value = (ia.vm_item->>'vdc')::int AND "
    "urs.attr_id = 1 AND urs.role_id = 2 ) ORDER BY 7";

// PostgreSQL folds unquoted names to lower case, so R_snapshot_name refers to the column
// r_snapshot_name.
constexpr std::string_view kImportAreaItem =
    "SELECT vm_item::text AS vm_item, finished, pool_guid::text AS pool_guid, guid::text AS guid, pool_name, "
    "disks::text AS disks, R_snapshot_name AS r_snapshot_name, R_snapshot_guid::text AS r_snapshot_guid FROM "
    "vm.import_area WHERE dataset = $1";

// Here the dataset is $1 and the user $2, while the scoped list has the user as $1.
constexpr std::string_view kImportAreaItemScoped =
    "SELECT ia.vm_item::text AS vm_item, ia.finished, ia.pool_guid::text AS pool_guid, ia.guid::text AS guid, "
    "ia.pool_name, ia.disks::text AS disks, ia.R_snapshot_name AS r_snapshot_name, "
    "ia.R_snapshot_guid::text AS r_snapshot_guid FROM vm.import_area ia WHERE ia.dataset = $1 AND EXISTS ( SELECT 1 "
    "FROM management.user_role_scope urs WHERE urs.user_id = $2 AND urs.value = (ia.vm_item->>'vdc')::int AND "
    "urs.attr_id = 1 AND urs.role_id = 2 )";

constexpr std::string_view kDatasetGuidTaken = "SELECT count(guid) AS cnt FROM storage.dataset WHERE guid = $1";

// One statement writes the history entry, the root dataset and the machine row, so they succeed or
// fail together. The history insert names no columns and therefore depends on the column order of
// the table. Its last value is the step: 10 here, then 15, 20, 30 and 45 in the statements below.
constexpr std::string_view kInsertVmKept = R"sql(WITH
sh_insert AS (
    INSERT INTO vm.status_history VALUES (statement_timestamp(), $1, 100, 10)
),
root_ds_insert AS (
    INSERT INTO storage.dataset (guid, name, pool, type) VALUES ($2, $3, $4, 1)
)
INSERT INTO vm.machine
    (id, name, description, os_type, os_profile, memory_count, cpu_count,
     pool, vdc, hw_version, disk_sequencer, service, vcpu_class,
     status, created, modified, vnc_host, vnc_port, txt_console_port,
     locked, balloon_slot, root_dataset, nvme)
VALUES
    ($5, $6, $7, $8, $9, $10, $11,
     $12, $13, $14, $15, $16, $17,
     100, statement_timestamp(), statement_timestamp(), $18::inet, $19, $20,
     $21, 27, $22, true))sql";

// The id is left out and read back with RETURNING. No history entry is written, since the id it
// needs is not known before the insert. disk_sequencer starts at 0 until
// set_imported_disk_sequencer replaces it, and root_dataset stays unset until a disk is inserted.
constexpr std::string_view kInsertVmNew = R"sql(INSERT INTO vm.machine
    (name, description, os_type, os_profile, memory_count, cpu_count, pool, vdc, hw_version, disk_sequencer, service, cpu_priority, status, guest, gi_object, nvme)
VALUES
    ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0, $10, $11, 10, $12::jsonb, $13, true)
RETURNING id)sql";

constexpr std::string_view kSetDiskSequencer = "UPDATE vm.machine SET disk_sequencer = $1 WHERE id = $2";

// An upsert here would take over another VM's dataset row of that guid; the caller
// refuses a taken guid first, so a plain insert is what remains.
constexpr std::string_view kInsertRootDataset = R"sql(WITH
sh_insert AS (
    INSERT INTO vm.status_history VALUES (statement_timestamp(), $1, 100, 15)
)
INSERT INTO storage.dataset (guid, name, pool, type) VALUES ($2, $3, $4, 1))sql";

// Besides adding the disk, the update sets the machine's root dataset and console ports. It runs
// again for each disk, so the caller should pass the same values every time. For a newly numbered
// VM this is the statement here that links the root dataset to the machine.
constexpr std::string_view kInsertDisk = R"sql(WITH
sh_insert AS (
    INSERT INTO vm.status_history VALUES (statement_timestamp(), $1, 100, 20)
),
dataset_to_insert AS (
    INSERT INTO storage.dataset (guid, name, pool, type, volsize, sector_logical, sector_physical, iops_limit, mbps_limit, ud_name)
    VALUES ($2, $3, $4, 3, $5, $6, $7, $8, $9, $10)
),
dataset_assignment AS (
    INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot)
    VALUES ($11, $12, $13)
)
UPDATE vm.machine SET modified = statement_timestamp(), root_dataset = $14, vnc_port = $15, txt_console_port = $16 WHERE id = $17)sql";

// Each count yields exactly one row, so the cross join does too, with 0 for a free value. The MAC
// is searched on all networks, the address just on the given one: a MAC used elsewhere with a free
// address gives 1 and 0.
constexpr std::string_view kPortUse = R"sql(WITH
mac_count AS (
    SELECT count(id) AS count_id FROM network.vale_port WHERE port_mac = $1::macaddr
),
ip_count AS (
    SELECT count(id) AS count_id FROM network.ippool_port_allocations WHERE network = $2 AND address = $3::inet
)
SELECT mc.count_id AS mac_exists, ic.count_id AS ip_exists
FROM mac_count mc, ip_count ic
LIMIT 1)sql";

// The port row, its assignment to the VM and its address allocation are written together under a
// port id chosen by the caller, not by the sequence. The final update also moves the machine to
// status 1.
constexpr std::string_view kInsertPort = R"sql(WITH
sh_insert AS (
    INSERT INTO vm.status_history VALUES (statement_timestamp(), $1, 100, 30)
),
port_to_insert AS (
    INSERT INTO network.vale_port (id, network_id, ratelimit_mbits, port_mac, ip_guard) VALUES ($2, $3, $4, $5::macaddr, $6)
),
port_assignment AS (
    INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ($7, $8, $9)
),
ippool_port_allocation AS (
    INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ($10, $11::inet, $12)
)
UPDATE vm.machine SET modified = statement_timestamp(), status = 1 WHERE id = $13)sql";

// The history receives 45 while the current status row receives 50. The status row is a plain
// insert, not an upsert.
constexpr std::string_view kImportProgress = R"sql(WITH
sh_insert AS (
    INSERT INTO vm.status_history VALUES (statement_timestamp(), $1, 100, 45)
)
INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at)
VALUES ($2, 100, 50, statement_timestamp(), statement_timestamp()))sql";

// setval marks the value used: the next id is one above the highest taken, and a sequence that
// is already further on stays where it is.
constexpr std::string_view kAdvanceVmSequence =
    "SELECT setval('vm.machine_id_seq', greatest((SELECT max(id) FROM vm.machine), "
    "(SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM vm.machine_id_seq), 1))";
// With a highest id of 40 and a sequence last used at 12, the value becomes 40 and the next id is
// 41. With an empty table and an unused sequence, max is null, which greatest ignores, and the
// CASE gives 0; the 1 keeps setval within the default range of a sequence, so the next id is 2.
constexpr std::string_view kAdvancePortSequence =
    "SELECT setval('network.vale_port_id_seq', greatest((SELECT max(id) FROM network.vale_port), "
    "(SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM network.vale_port_id_seq), 1))";

// Reduces a result to success or error. The number of rows touched is lost, so an update that
// matches no VM still reports success.
Result<void, DbError> done(const Result<Rows, DbError>& r) {
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace

Result<std::vector<ImportAreaListRow>, DbError> fetch_import_area_list(Tx& tx, std::int32_t uid, bool unrestricted) {
  return decoding([&]() -> Result<std::vector<ImportAreaListRow>, DbError> {
    // The unrestricted text has no placeholder, so uid is bound in the scoped case alone.
    auto rows = unrestricted ? tx.query(kImportAreaList) : tx.query(kImportAreaListScoped, uid);
    if (!rows) return unexpected(rows.error());
    std::vector<ImportAreaListRow> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      out.push_back(ImportAreaListRow{
          .dataset = row.get<std::string>("dataset"),
          .duration = row.get<std::optional<std::int32_t>>("duration"),
          .full_size = row.get<std::optional<std::int64_t>>("full_size"),
          .transferred = row.get<std::optional<std::int64_t>>("transferred"),
          .local_ip = row.get<std::string>("local_ip"),
          .peer_ip = row.get<std::string>("peer_ip"),
          .start_ts = row.get<std::optional<std::int64_t>>("start_ts"),
          .finish_ts = row.get<std::optional<std::int64_t>>("finish_ts"),
          .pool_name = row.get<std::optional<std::string>>("pool_name"),
          .pool_guid = row.get<std::optional<std::string>>("pool_guid"),
          .finished = row.get<std::optional<bool>>("finished"),
          .vm_item = row.get<std::optional<std::string>>("vm_item"),
          .gi_object = row.get<std::optional<bool>>("gi_object"),
      });
    }
    return out;
  });
}

Result<std::optional<ImportAreaItemRow>, DbError> fetch_import_area_item(Tx& tx, const std::string& dataset,
                                                                         std::int32_t uid, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<ImportAreaItemRow>, DbError> {
    auto rows = unrestricted ? tx.query(kImportAreaItem, dataset) : tx.query(kImportAreaItemScoped, dataset, uid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // Empty both when the dataset is unknown and when the user may not see it, so a caller cannot
    // tell the two apart.
    if (!row) return std::optional<ImportAreaItemRow>();
    return std::optional<ImportAreaItemRow>(ImportAreaItemRow{
        .vm_item = row->get<std::optional<std::string>>("vm_item"),
        .finished = row->get<bool>("finished"),
        .pool_guid = row->get<std::optional<std::string>>("pool_guid"),
        .guid = row->get<std::optional<std::string>>("guid"),
        .pool_name = row->get<std::optional<std::string>>("pool_name"),
        .disks = row->get<std::optional<std::string>>("disks"),
        .r_snapshot_name = row->get<std::optional<std::string>>("r_snapshot_name"),
        .r_snapshot_guid = row->get<std::optional<std::string>>("r_snapshot_guid"),
    });
  });
}

// Meant to be asked before the dataset inserts, which have no conflict handling of their own.
Result<bool, DbError> dataset_guid_taken(Tx& tx, const std::string& guid) {
  return decoding([&]() -> Result<bool, DbError> {
    auto rows = tx.query(kDatasetGuidTaken, guid);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    return row && row->get<std::int64_t>("cnt") > 0;
  });
}

// The values follow the placeholders by position, and one used in two places is passed twice:
// vm_id is $1 and $5, root_guid $2 and $22, pool_guid $4 and $12. A new column means renumbering
// both sides together.
Result<void, DbError> insert_imported_vm_kept(Tx& tx, const ImportedVmKept& v) {
  return done(tx.execute(kInsertVmKept, v.vm_id, v.root_guid, v.dst_fs, v.pool_guid, v.vm_id, v.name, v.description,
                         v.os_type, v.os_profile, v.ram, v.cpus, v.pool_guid, v.vdc, 4, v.disk_sequencer, v.service,
                         v.vcpu_class, v.pool_lif, v.vnc_port, v.rtty_port, true, v.root_guid));
}

// Returns the id that the later calls for this VM need; an insert that returns no row gives an
// empty value rather than an error.
Result<std::optional<VmId>, DbError> insert_imported_vm_new(Tx& tx, const ImportedVmNew& v) {
  return decoding([&]() -> Result<std::optional<VmId>, DbError> {
    auto rows = tx.execute(kInsertVmNew, v.name, v.description, v.os_type, v.os_profile, v.ram, v.cpus, v.pool_guid,
                           v.vdc, 4, v.service, 1, "{}", v.gi_object);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::optional<VmId>();
    return std::optional<VmId>(row->get<std::int32_t>("id"));
  });
}

Result<void, DbError> set_imported_disk_sequencer(Tx& tx, VmId vm_id, std::int32_t sequencer) {
  return done(tx.execute(kSetDiskSequencer, sequencer, vm_id));
}

// For a VM from insert_imported_vm_new; insert_imported_vm_kept already writes this dataset row,
// and calling both would insert the same guid twice.
Result<void, DbError> insert_imported_root_dataset(Tx& tx, VmId vm_id, const std::string& root_guid,
                                                   const std::string& dst_fs, const std::string& pool_guid) {
  return done(tx.execute(kInsertRootDataset, vm_id, root_guid, dst_fs, pool_guid));
}

// vm_id is bound three times, for the history, the assignment and the machine update, and the
// disk's guid twice, for the dataset and its assignment.
Result<void, DbError> insert_imported_disk(Tx& tx, VmId vm_id, const std::string& pool_guid,
                                           const std::string& root_guid, std::int32_t vnc_port,
                                           std::int32_t txt_port, const ImportedDisk& d) {
  return done(tx.execute(kInsertDisk, vm_id, d.guid, d.name, pool_guid, d.size, d.logical, d.physical, d.iops_limit,
                         d.mbps_limit, d.label, vm_id, d.guid, d.slot, root_guid, vnc_port, txt_port, vm_id));
}

Result<std::optional<ImportedPortUse>, DbError> fetch_imported_port_use(Tx& tx, const std::string& mac,
                                                                        std::int32_t network_id,
                                                                        const std::string& address) {
  return decoding([&]() -> Result<std::optional<ImportedPortUse>, DbError> {
    auto rows = tx.query(kPortUse, mac, network_id, address);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::optional<ImportedPortUse>();
    return std::optional<ImportedPortUse>(ImportedPortUse{
        .mac_exists = row->get<std::optional<std::int64_t>>("mac_exists"),
        .ip_exists = row->get<std::optional<std::int64_t>>("ip_exists"),
    });
  });
}

// port_id fills $2, $8 and $10, tying the port, its assignment and its address to one another; the
// network id likewise serves both the port and the allocation.
Result<void, DbError> insert_imported_port(Tx& tx, VmId vm_id, const ImportedPort& p) {
  return done(tx.execute(kInsertPort, vm_id, p.port_id, p.network_id, p.ratelimit_mbits, p.mac, p.ip_guard, vm_id,
                         p.port_id, p.slot, p.port_id, p.address, p.network_id, vm_id));
}

Result<void, DbError> record_import_progress(Tx& tx, VmId vm_id) {
  return done(tx.execute(kImportProgress, vm_id, vm_id));
}

// Call this after the inserts with explicit ids, in the same transaction, so that max(id) includes
// them; otherwise a later generated id could collide. PostgreSQL does not undo setval on a
// rollback, which then merely leaves a gap in the ids.
Result<void, DbError> advance_import_sequences(Tx& tx) {
  if (auto r = tx.query(kAdvanceVmSequence); !r) return unexpected(r.error());
  return done(tx.query(kAdvancePortSequence));
}

}  // namespace ndd::db::entities::vm
