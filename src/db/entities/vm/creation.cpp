#include "db/entities/vm/creation.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// First key of the creation lock of a vDC ("vmcq"); the second is the vDC id.
constexpr std::int32_t kCreationLockClass = 1986880369;

struct IdRow {
  VmId id = 0;
  static Result<IdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return IdRow{field<std::int32_t>(row, p, "id")}; });
  }
};

struct PoolStatusRow {
  std::optional<std::string> per_pool_status;
  static Result<PoolStatusRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return PoolStatusRow{field<std::optional<std::string>>(row, p, "per_pool_status")}; });
  }
};

struct SpaceRow {
  std::int64_t space_gb = 0;
  static Result<SpaceRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return SpaceRow{field<std::int64_t>(row, p, "space_gb")}; });
  }
};

}  // namespace

Result<OsProfileDetailsRow, DbError> OsProfileDetailsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return OsProfileDetailsRow{field<core::Uuid>(row, p, "id"),
                               field<std::int32_t>(row, p, "type_id"),
                               field<std::int64_t>(row, p, "min_size"),
                               field<std::string>(row, p, "net_link_pattern"),
                               field<std::int32_t>(row, p, "zero_based_link"),
                               field<std::string>(row, p, "default_shell"),
                               field<std::string>(row, p, "os_name"),
                               field<std::int32_t>(row, p, "gc_id"),
                               field<std::string>(row, p, "gc_name")};
  });
}

Result<OsProfileCloneSourceRow, DbError> OsProfileCloneSourceRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return OsProfileCloneSourceRow{field<std::string>(row, p, "zvol"),
                                   field<std::optional<std::int32_t>>(row, p, "sector_logical"),
                                   field<std::optional<std::int32_t>>(row, p, "sector_physical"),
                                   field<std::optional<std::int64_t>>(row, p, "incarnation")};
  });
}

constexpr std::string_view kOsProfileDetails =
    "SELECT p.id, t.id AS type_id, coalesce(p.min_size, 0) AS min_size, "
    "coalesce(p.net_link_pattern, n.net_link_pattern) AS net_link_pattern, "
    "coalesce(p.zero_based_link, n.zero_based_link)::integer AS zero_based_link, "
    "coalesce(p.default_shell, n.default_shell) AS default_shell, coalesce(n.name, p.name) AS os_name, "
    "gc.id AS gc_id, gc.name AS gc_name "
    "FROM vm.os_profile p "
    "INNER JOIN vm.os_type t ON p.type_id = t.id "
    "LEFT JOIN vm.os_name n ON p.os_name = n.id "
    "INNER JOIN vm.guest_customization gc ON p.guest_customization = gc.id ";

Result<std::optional<OsProfileDetailsRow>, DbError> fetch_os_profile_details(Tx& tx, const core::Uuid& id,
                                                                            std::optional<std::int32_t> os_type) {
  if (os_type) {
    static const std::string sql = std::string(kOsProfileDetails) + "WHERE p.id = $1 AND t.id = $2 LIMIT 1";
    return read_one<OsProfileDetailsRow>(tx, sql, id, *os_type);
  }
  static const std::string sql = std::string(kOsProfileDetails) + "WHERE p.id = $1 LIMIT 1";
  return read_one<OsProfileDetailsRow>(tx, sql, id);
}

constexpr std::string_view kOsProfilePoolStatus =
    "SELECT per_pool_status::text AS per_pool_status FROM vm.os_profile WHERE id = $1";

Result<std::optional<nlohmann::json>, DbError> fetch_os_profile_pool_status(Tx& tx, const core::Uuid& id) {
  auto row = read_one<PoolStatusRow>(tx, kOsProfilePoolStatus, id);
  if (!row) return unexpected(row.error());
  if (!*row || !(*row)->per_pool_status) return std::optional<nlohmann::json>();
  auto parsed = nlohmann::json::parse(*(*row)->per_pool_status, nullptr, false);
  if (parsed.is_discarded()) return unexpected(DbError::json_error("per_pool_status is not JSON"));
  return std::optional<nlohmann::json>(std::move(parsed));
}

constexpr std::string_view kOsProfileCloneSource =
    "SELECT zvol, sector_size_logical AS sector_logical, sector_size_physical AS sector_physical, "
    "extract(epoch from incarnation)::bigint AS incarnation FROM vm.os_profile WHERE id = $1";

Result<std::optional<OsProfileCloneSourceRow>, DbError> fetch_os_profile_clone_source(Tx& tx, const core::Uuid& id) {
  return read_one<OsProfileCloneSourceRow>(tx, kOsProfileCloneSource, id);
}

constexpr std::string_view kInsertVmMachine =
    "INSERT INTO vm.machine\n"
    "    (name, description, os_type, os_profile, memory_count, cpu_count, pool, vdc, hw_version, disk_sequencer, "
    "service, cpu_priority, status, guest, gi_object, nvme)\n"
    "VALUES\n"
    "    ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0, $10, $11, 10, $12::jsonb, $13, true)\n"
    "RETURNING id";

Result<VmId, DbError> insert_vm_machine(Tx& tx, const NewVmMachine& vm) {
  auto row = read_one<IdRow>(tx, kInsertVmMachine, vm.name, vm.description, vm.os_type, vm.os_profile,
                             vm.memory_count, vm.cpu_count, vm.pool, vm.vdc, vm.hw_version, vm.service,
                             vm.cpu_priority, vm.guest, vm.gi_object);
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(DbError::custom("INSERT vm.machine returned no row"));
  return (*row)->id;
}

constexpr std::string_view kSetDiskSequencer = "UPDATE vm.machine SET disk_sequencer = $1 WHERE id = $2";

Result<void, DbError> set_vm_disk_sequencer(Tx& tx, VmId vm_id, std::int32_t value) {
  if (auto r = tx.execute(kSetDiskSequencer, value, vm_id); !r) return unexpected(r.error());
  return {};
}

constexpr std::string_view kLockVdcCreation = "SELECT pg_advisory_xact_lock($1::integer, $2::integer)";

Result<void, DbError> lock_vdc_creation(Tx& tx, std::int32_t vdc) {
  if (auto r = tx.exec(kLockVdcCreation, kCreationLockClass, vdc); !r) return unexpected(r.error());
  return {};
}

constexpr std::string_view kVdcSpaceInCreation =
    "SELECT coalesce(sum(h.space_gb), 0)::bigint AS space_gb FROM vm.create_space_hold h "
    "JOIN vm.machine m ON m.id = h.vm_id AND m.root_dataset IS NULL WHERE h.vdc = $1";

Result<std::int64_t, DbError> fetch_vdc_space_in_creation(Tx& tx, std::int32_t vdc) {
  auto row = read_one<SpaceRow>(tx, kVdcSpaceInCreation, vdc);
  if (!row) return unexpected(row.error());
  return *row ? (*row)->space_gb : 0;
}

constexpr std::string_view kVmCreationInProgress =
    "SELECT EXISTS (SELECT 1 FROM vm.status_map WHERE vm_id = $1 AND status_id = 7) OR "
    "EXISTS (SELECT 1 FROM vm.create_space_hold WHERE vm_id = $1) AS creating";

Result<bool, DbError> vm_creation_in_progress(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<bool, DbError> {
    auto rows = tx.query(kVmCreationInProgress, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    return row && row->get<bool>("creating");
  });
}

constexpr std::string_view kHoldCreationSpace =
    "INSERT INTO vm.create_space_hold (vm_id, vdc, space_gb) VALUES ($1, $2, $3) "
    "ON CONFLICT (vm_id) DO UPDATE SET vdc = EXCLUDED.vdc, space_gb = EXCLUDED.space_gb";

Result<void, DbError> hold_creation_space(Tx& tx, VmId vm_id, std::int32_t vdc, std::int64_t space_gb) {
  if (auto r = tx.execute(kHoldCreationSpace, vm_id, vdc, space_gb); !r) return unexpected(r.error());
  return {};
}

constexpr std::string_view kReleaseCreationSpace = "DELETE FROM vm.create_space_hold WHERE vm_id = $1";

Result<void, DbError> release_creation_space(Tx& tx, VmId vm_id) {
  if (auto r = tx.execute(kReleaseCreationSpace, vm_id); !r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::vm
