/*
 * Moves a VM's database registration to another pool, and reads the present one in the same form
 * so that it can be put back. The move runs in a fixed order on the caller's transaction: disks,
 * snapshots, release of the old console ports, a lock on the pool's address, two new ports, then
 * the root dataset and the VM row. Registered and received datasets are paired by a key cut out of
 * their names, since the rest of the path may differ between pools. The first error ends the run
 * with earlier steps already executed, so the caller must roll back.
 */
#include "db/entities/migration/reregister.hpp"

#include <re2/re2.h>

#include <vector>

#include <fmt/format.h>

#include "db/entities/common.hpp"

namespace ndd::db::entities::migration {

namespace {

struct NameRow {
  std::string name;
  static Result<NameRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return NameRow{field<std::string>(row, p, "name")}; });
  }
};

struct PortRow {
  std::int32_t port = 0;
  static Result<PortRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return PortRow{field<std::int32_t>(row, p, "port")}; });
  }
};

// The guids are selected as text, which carries a numeric of any length unchanged. The address is
// optional because a pool's lif may be NULL.
struct RegistrationRow {
  std::string pool_name;
  std::string pool_guid;
  std::optional<std::string> pool_address;
  std::string root_name;
  std::string root_guid;
  static Result<RegistrationRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return RegistrationRow{field<std::string>(row, p, "pool_name"), field<std::string>(row, p, "pool_guid"),
                             field<std::optional<std::string>>(row, p, "pool_address"),
                             field<std::string>(row, p, "root_name"), field<std::string>(row, p, "root_guid")};
    });
  }
};

struct NamedGuidRow {
  std::string name;
  std::string guid;
  static Result<NamedGuidRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return NamedGuidRow{field<std::string>(row, p, "name"), field<std::string>(row, p, "guid")}; });
  }
};

// The joins are inner ones: a missing pool or root dataset gives no row at all instead of a row
// with gaps. host() strips the netmask, leaving the bare address as text.
constexpr std::string_view kVmRegistration =
    "SELECT p.name AS pool_name, p.guid::text AS pool_guid, host(p.lif) AS pool_address, d.name AS root_name, "
    "d.guid::text AS root_guid FROM vm.machine m, storage.pool p, storage.dataset d "
    "WHERE m.id = $1 AND p.guid = m.pool AND d.guid = m.root_dataset";
constexpr std::string_view kVmDiskDatasets =
    "SELECT sd.name, sd.guid::text AS guid FROM storage.dataset sd, vm.disk_assignment da "
    "WHERE sd.guid = da.disk_guid AND da.machine_id = $1";
constexpr std::string_view kVmSnapshotDatasets =
    "SELECT sd.name, sd.guid::text AS guid FROM storage.dataset sd, vm.snapshot_assignment sa "
    "WHERE sd.guid = sa.guid AND sa.machine_id = $1";
constexpr std::string_view kVmDiskNames =
    "SELECT sd.name FROM storage.dataset sd, vm.disk_assignment da WHERE sd.guid = da.disk_guid AND da.machine_id = $1";
constexpr std::string_view kVmSnapshotNames =
    "SELECT sd.name FROM storage.dataset sd, vm.snapshot_assignment sa WHERE sd.guid = sa.guid AND sa.machine_id = $1";
// In PostgreSQL all parts of one statement see the same snapshot, so old_sd_guid still yields the
// old guid while upd_sd replaces it. Split into separate statements, the later updates would no
// longer find the old guid under the old name. The WITH updates run to the end even though nothing
// selects from them.
constexpr std::string_view kRekeyDisk = R"sql(WITH old_sd_guid AS (
    SELECT guid, name FROM storage.dataset WHERE name = $1
),
upd_sd AS (
    UPDATE storage.dataset SET guid = $3::numeric, name = $2, pool = (SELECT guid FROM storage.pool WHERE name = $4)
    WHERE name = $1
),
upd_holds AS (
    UPDATE vm.disk_holds SET disk_guid = $3::numeric WHERE disk_guid = (SELECT guid FROM old_sd_guid)
)
UPDATE vm.disk_assignment SET disk_guid = $3::numeric WHERE disk_guid = (SELECT guid FROM old_sd_guid))sql";
// The placeholders mean the same as in kRekeyDisk (old name, new name, new guid, pool name), which
// lets rekey run either statement with one argument list.
constexpr std::string_view kRekeySnapshot =
    "UPDATE storage.dataset SET guid = $3::numeric, name = $2, pool = (SELECT guid FROM storage.pool WHERE name = $4) "
    "WHERE name = $1";
constexpr std::string_view kDeleteConsolePorts = R"sql(WITH console_ports2delete AS (
    DELETE FROM vm.console_port WHERE vm_id = $1
)
DELETE FROM vm.nvmf_console_port WHERE vm_id = $1)sql";
// The address text is hashed to the 64-bit lock key. The lock is held until the transaction ends,
// so a second move to the same address waits until these ports are committed or given up.
constexpr std::string_view kLockConsoleAddress = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
// Picks the two lowest free ports of the address: with 5900 taken out of 5900 to 5903, it inserts
// 5901 and 5902, numbered by row_number. The nvmf port comes from a pool of its own, and only the
// console ports are returned.
constexpr std::string_view kAllocateConsolePorts = R"sql(WITH next_lif_port AS (
    SELECT pp.lif AS pp_lif, pp.port AS pp_port
    FROM vm.console_lif_port pp
    WHERE pp.lif = $1::inet AND NOT EXISTS (SELECT 1 FROM vm.console_port cp WHERE cp.lif = pp.lif AND cp.port = pp.port)
    ORDER BY pp_port LIMIT 2
),
next_nvmf_console_port AS (
    SELECT ncpp.port AS next_port FROM vm.nvmf_console_port_pool ncpp
    WHERE NOT EXISTS (SELECT 1 FROM vm.nvmf_console_port ncp WHERE ncp.port = ncpp.port) LIMIT 1
),
nvmf_console_port_ins AS (
    INSERT INTO vm.nvmf_console_port SELECT $2, next_port FROM next_nvmf_console_port
)
INSERT INTO vm.console_port SELECT $2, pp_lif, pp_port, row_number() OVER () FROM next_lif_port
RETURNING port)sql";
// The subselect reads root_dataset as it was before this statement, so the old root dataset is
// found although the same statement repoints the VM. Only a dataset of type 1 is rewritten.
constexpr std::string_view kMoveRootAndVm = R"sql(WITH root_dataset2upd AS (
    UPDATE storage.dataset SET guid = $2::numeric, name = $3, pool = $4::numeric
    WHERE guid = (SELECT root_dataset FROM vm.machine WHERE id = $1) AND type = 1
)
UPDATE vm.machine SET modified = now(), pool = $4::numeric, root_dataset = $2::numeric, vnc_host = $5::inet,
    vnc_port = $6, txt_console_port = $7 WHERE id = $1)sql";

// Accepts a sign, a fraction and an exponent: "12", "-1.5", ".5" and "1e3" pass, while "", "1e"
// and " 12" don't. Checking before the ::numeric cast gives an error that names the guid.
bool is_decimal(const std::string& text) {
  static const re2::RE2 kDecimal(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)");
  return re2::RE2::FullMatch(text, kDecimal);
}

// The received entry that pairs with `registered`: both match `pattern` with the same key.
const std::pair<const std::string, std::string>* counterpart(const std::string& registered,
                                                             const std::map<std::string, std::string>& received,
                                                             const re2::RE2& pattern) {
  // The key is the pattern's first capture group. If several received names carry the same key,
  // the first in the map's name order is taken.
  std::string own;
  if (!re2::RE2::FullMatch(registered, pattern, &own)) return nullptr;
  for (const auto& entry : received) {
    std::string theirs;
    if (re2::RE2::FullMatch(entry.first, pattern, &theirs) && theirs == own) return &entry;
  }
  return nullptr;
}

// Runs rekey_sql once for each registered dataset that has a received counterpart; `what` only
// words the error message.
Result<void, DbError> rekey(Tx& tx, std::string_view names_sql, std::string_view rekey_sql, const Reregistration& r,
                            const std::map<std::string, std::string>& received, const re2::RE2& pattern,
                            std::string_view what) {
  // The names are read in full before the first update, so renaming rows can't change what the
  // loop goes through.
  auto names = read_all<NameRow>(tx, names_sql, r.vm_id);
  if (!names) return unexpected(std::move(names.error()));
  for (const auto& registered : *names) {
    const auto* entry = counterpart(registered.name, received, pattern);
    // A dataset that was not received, or whose name doesn't fit the pattern, keeps its
    // registration and is not an error.
    if (!entry) continue;
    if (!is_decimal(entry->second))
      return unexpected(DbError::custom(fmt::format("Invalid {} guid '{}': invalid decimal", what, entry->second)));
    if (auto done = rows_affected(tx, rekey_sql, registered.name, entry->first, entry->second, r.pool_name); !done)
      return unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

Result<void, DbError> reregister_vm_in_pool(Tx& tx, const Reregistration& r) {
  // The key is the disk's last path part: z01/a/disk_2 pairs with z07/b/disk_2 through "disk_2".
  static const re2::RE2 kDisk(R"(z\d{2}/.+/(disk_\d+))");
  // The key is what follows the @: z01/a/12@daily pairs with z07/b/34@daily. The part before the @
  // must be all digits, so z01/a/disk_2@daily doesn't match and is skipped.
  static const re2::RE2 kSnapshot(R"(z\d{2}/.+/\d+@(.+))");
  if (auto disks = rekey(tx, kVmDiskNames, kRekeyDisk, r, r.volumes, kDisk, "disk"); !disks) return disks;
  if (auto snaps = rekey(tx, kVmSnapshotNames, kRekeySnapshot, r, r.snapshots, kSnapshot, "snapshot"); !snaps)
    return snaps;
  // Deleting first makes the VM's own old ports count as free in the allocation below, which
  // matters when it stays on the same address.
  if (auto deleted = rows_affected(tx, kDeleteConsolePorts, r.vm_id); !deleted)
    return unexpected(std::move(deleted.error()));
  // The lock has to be taken in a statement before the allocation: under READ COMMITTED the next
  // statement then sees the ports committed by the previous holder.
  if (auto locked = tx.query(kLockConsoleAddress, r.pool_address); !locked) return unexpected(locked.error());
  auto ports = read_all<PortRow>(tx, kAllocateConsolePorts, r.pool_address, r.vm_id);
  if (!ports) return unexpected(std::move(ports.error()));
  // Both ports are needed below, the first as vnc_port and the second as txt_console_port. With
  // one free port the insert has already happened, and the caller's rollback removes it.
  if (ports->size() != 2)
    return unexpected(DbError::custom(fmt::format("Console ports fetch returned {} rows instead of 2", ports->size())));
  if (auto moved = rows_affected(tx, kMoveRootAndVm, r.vm_id, r.root_guid, r.root_name, r.pool_guid, r.pool_address,
                                 (*ports)[0].port, (*ports)[1].port);
      !moved)
    return unexpected(std::move(moved.error()));
  return {};
}

Result<std::optional<Reregistration>, DbError> fetch_vm_registration(Tx& tx, std::int32_t vm_id) {
  auto row = read_one<RegistrationRow>(tx, kVmRegistration, vm_id);
  if (!row) return unexpected(std::move(row.error()));
  // A pool without an address counts as no registration, because moving the VM back needs that
  // address for its console ports.
  if (!*row || !(*row)->pool_address) return std::optional<Reregistration>();
  Reregistration r{.pool_name = (*row)->pool_name,
                   .pool_guid = (*row)->pool_guid,
                   .pool_address = *(*row)->pool_address,
                   .root_name = (*row)->root_name,
                   .root_guid = (*row)->root_guid,
                   .vm_id = vm_id};
  // Both queries return name and guid columns, so one loop fills the two maps. Each pointer leads
  // into r, which is why r is moved out only after the loop.
  for (const auto& [sql, into] : {std::pair{kVmDiskDatasets, &r.volumes}, std::pair{kVmSnapshotDatasets, &r.snapshots}}) {
    auto named = read_all<NamedGuidRow>(tx, sql, vm_id);
    if (!named) return unexpected(std::move(named.error()));
    for (auto& n : *named) (*into)[std::move(n.name)] = std::move(n.guid);
  }
  return std::optional<Reregistration>(std::move(r));
}

}  // namespace ndd::db::entities::migration
