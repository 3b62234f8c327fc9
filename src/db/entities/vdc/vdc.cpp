/*
 * Reads and writes tenants (management.vdc) and works out what each one uses against its quotas.
 * The usage statements sum VMs, disks and SAN volumes per vDC in separate subqueries and join the
 * sums to the vDC afterwards, so that several VMs and several volumes do not multiply each other.
 * Each row type reads its columns by name, which ties every SELECT and RETURNING list to the
 * matching decode. All functions run on the caller's transaction. Lists shown to users and
 * list_vdcs_above_one leave out vDC 1, while lookups by id and fetch_vdc_ids do not.
 */
#include "db/entities/vdc/vdc.hpp"

#include <string>
#include <unordered_set>
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db/entities/vm/creation.hpp"

namespace ndd::db::entities::vdc {

// Reads the full stored row. Every column read here must be in the column list of each statement
// that yields this type: kFindVdcById, kInsertVdc and those built from kVdcColumns. An unset quota
// or rate stays an empty optional and is not turned into 0.
Result<ManagementVdcRow, DbError> ManagementVdcRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    ManagementVdcRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.description = field<std::optional<std::string>>(row, p, "description");
    r.quota_ram_gb = field<std::optional<std::int32_t>>(row, p, "quota_ram_gb");
    r.quota_space_gb = field<std::optional<std::int32_t>>(row, p, "quota_space_gb");
    r.quota_cpu_ghz = field<std::optional<std::int32_t>>(row, p, "quota_cpu_ghz");
    r.quota_cpu_cores = field<std::optional<std::int32_t>>(row, p, "quota_cpu_cores");
    r.quota_space_snapshots = field<std::optional<std::int32_t>>(row, p, "quota_space_snapshots");
    r.quota_oversubscription_rate_space_gb =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_space_gb");
    r.quota_oversubscription_rate_ram = field<std::optional<double>>(row, p, "quota_oversubscription_rate_ram");
    r.quota_oversubscription_rate_cpu_cores =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_cpu_cores");
    r.quota_oversubscription_rate_cpu_ghz =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_cpu_ghz");
    r.quota_oversubscription_rate_space_snapshots =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_space_snapshots");
    // Taken as a Timestamp here; VdcListRow reads the same columns as whole Unix seconds.
    r.modified = field<Timestamp>(row, p, "modified");
    r.created = field<Timestamp>(row, p, "created");
    return r;
  });
}

// Reads the row of kFetchVdcQuotaUsage. The plain integers are wrapped in COALESCE by the
// statement and so are present even for a vDC without VMs; the quotas and the shares of them can
// be NULL and are optional.
Result<VdcQuotaUsageRow, DbError> VdcQuotaUsageRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    VdcQuotaUsageRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.ram_usage = field<std::int32_t>(row, p, "ram_usage");
    r.quota_ram_gb = field<std::optional<std::int32_t>>(row, p, "quota_ram_gb");
    // A fraction of the quota, not a percentage: 0.5 is half. It is absent when the quota is unset
    // or 0, because NULLIF turns the 0 into NULL ahead of the division.
    r.ram_quota_usage = field<std::optional<double>>(row, p, "ram_quota_usage");
    r.cpu_running = field<std::int32_t>(row, p, "cpu_running");
    r.quota_cpu_cores = field<std::optional<std::int32_t>>(row, p, "quota_cpu_cores");
    r.cpu_cores_quota_usage = field<std::optional<double>>(row, p, "cpu_cores_quota_usage");
    r.quota_space_gb = field<std::optional<std::int32_t>>(row, p, "quota_space_gb");
    r.vdisks_gb = field<std::int64_t>(row, p, "vdisks_gb");
    r.sds_volumes_gb = field<std::int64_t>(row, p, "sds_volumes_gb");
    // The sum of the two rounded figures above: 1.5 GiB of disks and 1.4 GiB of volumes give 2 + 1
    // = 3.
    r.space_used_gb = field<std::int64_t>(row, p, "space_used_gb");
    return r;
  });
}

// Reads the rows of both user list statements, which must therefore keep the same column names and
// types. The role columns say through which role the user sees the vDC; they are not optional,
// since each statement starts from a role the user holds.
Result<VdcListRow, DbError> VdcListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    VdcListRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.description = field<std::optional<std::string>>(row, p, "description");
    r.role_id = field<std::int32_t>(row, p, "role_id");
    r.role_name = field<std::string>(row, p, "role_name");
    r.quota_ram_gb = field<std::optional<std::int32_t>>(row, p, "quota_ram_gb");
    r.quota_space_gb = field<std::optional<std::int32_t>>(row, p, "quota_space_gb");
    r.quota_cpu_ghz = field<std::optional<std::int32_t>>(row, p, "quota_cpu_ghz");
    r.quota_cpu_cores = field<std::optional<std::int32_t>>(row, p, "quota_cpu_cores");
    r.quota_space_snapshots = field<std::optional<std::int32_t>>(row, p, "quota_space_snapshots");
    r.quota_oversubscription_rate_space_gb =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_space_gb");
    r.quota_oversubscription_rate_ram = field<std::optional<double>>(row, p, "quota_oversubscription_rate_ram");
    r.quota_oversubscription_rate_cpu_cores =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_cpu_cores");
    r.quota_oversubscription_rate_cpu_ghz =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_cpu_ghz");
    r.quota_oversubscription_rate_space_snapshots =
        field<std::optional<double>>(row, p, "quota_oversubscription_rate_space_snapshots");
    // Seconds since 1970, cast to bigint by the statement to match this 64-bit read.
    r.created = field<std::int64_t>(row, p, "created");
    r.modified = field<std::int64_t>(row, p, "modified");
    r.vms_total = field<std::int32_t>(row, p, "vms_total");
    r.vms_running = field<std::int32_t>(row, p, "vms_running");
    r.ram_usage = field<std::int32_t>(row, p, "ram_usage");
    r.ram_quota_usage = field<std::optional<double>>(row, p, "ram_quota_usage");
    r.cpu_running = field<std::int32_t>(row, p, "cpu_running");
    r.cpu_cores_quota_usage = field<std::optional<double>>(row, p, "cpu_cores_quota_usage");
    // Disks and completed SAN volumes, each rounded to whole GiB before they are added.
    r.space_gb_used = field<std::int64_t>(row, p, "space_gb_used");
    // Worked out from the unrounded bytes, so it can differ from space_gb_used divided by the
    // quota. Disks of 1.5 GiB and volumes of 1.5 GiB under a quota of 10 give 0.3 here, but 2 + 2
    // = 4 used. It is absent when no bytes are used or the quota is unset or 0.
    r.space_quota_usage = field<std::optional<double>>(row, p, "space_quota_usage");
    return r;
  });
}

namespace {
// Carries one id from kFetchVdcIds into the set.
struct VdcIdRow {
  std::int32_t id = 0;
  static Result<VdcIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return VdcIdRow{field<std::int32_t>(row, p, "id")}; });
  }
};
}  // namespace

constexpr std::string_view kFindVdcById =
    "SELECT id, name, description, quota_ram_gb, quota_space_gb, quota_cpu_ghz, quota_cpu_cores, "
    "quota_space_snapshots, quota_oversubscription_rate_space_gb, quota_oversubscription_rate_ram, "
    "quota_oversubscription_rate_cpu_cores, quota_oversubscription_rate_cpu_ghz, "
    "quota_oversubscription_rate_space_snapshots, modified, created "
    "FROM management.vdc WHERE id = $1 LIMIT 1";

// A missing vDC is an empty optional, not an error. vDC 1 can be read this way although the lists
// hide it.
Result<std::optional<ManagementVdcRow>, DbError> find_vdc_by_id(Tx& tx, std::int32_t id) {
  return read_one<ManagementVdcRow>(tx, kFindVdcById, id);
}

constexpr std::string_view kFetchVdcIds = "SELECT id FROM management.vdc";

// Collects the ids of all vDCs, number 1 included, for membership tests; the set has no order.
Result<std::unordered_set<std::int32_t>, DbError> fetch_vdc_ids(Tx& tx) {
  auto rows = read_all<VdcIdRow>(tx, kFetchVdcIds);
  if (!rows) return unexpected(std::move(rows.error()));
  std::unordered_set<std::int32_t> out;
  // The row count is known, so the set is sized once and need not rehash while it fills.
  out.reserve(rows->size());
  for (const auto& r : *rows) out.insert(r.id);
  return out;
}

// Byte sums of 64-bit columns are numeric, so the GiB divisions are exact and the casts round
// halves away from zero. The vCPU share is 0, not absent, when nothing of the vDC runs. A disk
// attached to two VMs of the vDC is one disk: m_stor sums each dataset once per vDC.
constexpr std::string_view kFetchVdcQuotaUsage =
    "WITH m_mem AS (SELECT mmem.vdc, sum(mmem.memory_count) AS memory_running, "
    "sum(cpu_count) AS cpu_running FROM vm.machine mmem, vm.status_map sm "
    "WHERE sm.vm_id = mmem.id AND sm.status_id = 3 GROUP BY vdc), "
    "m_stor AS (SELECT md.vdc, sum(md.volsize) AS volsizes FROM (SELECT DISTINCT m.vdc, ds.guid, ds.volsize "
    "FROM vm.machine m, storage.dataset ds, vm.disk_assignment da "
    "WHERE da.machine_id = m.id AND da.disk_guid = ds.guid) md GROUP BY md.vdc), "
    "m_sds AS (SELECT v.vdc, sum(v.volsize) AS sds_bytes FROM san.volume v "
    "WHERE v.completed = true GROUP BY v.vdc) "
    "SELECT c.id, "
    "(COALESCE(m.memory_running, 0) / 1048576 / 1024)::integer AS ram_usage, "
    "c.quota_ram_gb, "
    "((COALESCE(m.memory_running, 0) / 1048576 / 1024)::double precision) "
    "/ NULLIF(c.quota_ram_gb, 0) AS ram_quota_usage, "
    "COALESCE(m.cpu_running, 0)::integer AS cpu_running, "
    "c.quota_cpu_cores, "
    "(m.cpu_running::double precision) / NULLIF(c.quota_cpu_cores, 0) "
    "AS cpu_cores_quota_usage, "
    "c.quota_space_gb, "
    "(COALESCE(s.volsizes, 0) / 1048576 / 1024)::bigint AS vdisks_gb, "
    "(COALESCE(sd.sds_bytes, 0) / 1048576 / 1024)::bigint AS sds_volumes_gb, "
    "((COALESCE(s.volsizes, 0) / 1048576 / 1024)::bigint "
    "+ (COALESCE(sd.sds_bytes, 0) / 1048576 / 1024)::bigint) "
    "AS space_used_gb "
    "FROM management.vdc c "
    "LEFT OUTER JOIN m_mem m ON m.vdc = c.id "
    "LEFT OUTER JOIN m_stor s ON s.vdc = c.id "
    "LEFT OUTER JOIN m_sds sd ON sd.vdc = c.id "
    "WHERE c.id = $1";

// Gives an empty optional only when the vDC does not exist: the LEFT JOINs keep one that has no
// VMs or volumes. Running VMs with 1.5 GiB in total and a quota of 4 give ram_usage 2, rounded,
// but ram_quota_usage 0.375, taken before rounding. Memory and vCPUs count only for VMs in status
// 3, whereas disks count whatever the VM's state, and SAN volumes once completed.
Result<std::optional<VdcQuotaUsageRow>, DbError> fetch_vdc_quota_usage(Tx& tx, std::int32_t id) {
  return read_one<VdcQuotaUsageRow>(tx, kFetchVdcQuotaUsage, id);
}

// Unix seconds as bigint: an integer cast would fail the whole list for dates from 2038 on.
constexpr std::string_view kUserVdcListGlobal =
    "WITH user_global_role AS (SELECT ur.role_id, r.name AS role_name "
    "FROM management.user_role ur JOIN management.a_role r ON r.id = ur.role_id "
    "WHERE ur.user_id = $1 AND NOT EXISTS "
    "(SELECT 1 FROM management.role_scopes ra WHERE ra.role_id = ur.role_id) "
    "ORDER BY ur.role_id LIMIT 1), "
    "m_total AS (SELECT vdc, count(id) AS vms_total FROM vm.machine GROUP BY vdc), "
    "m_running AS (SELECT mr.vdc, count(mr.id) AS vms_running "
    "FROM vm.machine mr, vm.status_map sm WHERE sm.vm_id = mr.id AND sm.status_id = 3 "
    "GROUP BY vdc), "
    "m_mem AS (SELECT mmem.vdc, sum(mmem.memory_count) AS memory_running, "
    "sum(cpu_count) AS cpu_running FROM vm.machine mmem, vm.status_map sm "
    "WHERE sm.vm_id = mmem.id AND sm.status_id = 3 GROUP BY vdc), "
    "m_stor AS (SELECT md.vdc, sum(md.volsize) AS volsizes FROM (SELECT DISTINCT m.vdc, ds.guid, ds.volsize "
    "FROM vm.machine m, storage.dataset ds, vm.disk_assignment da "
    "WHERE da.machine_id = m.id AND da.disk_guid = ds.guid) md GROUP BY md.vdc), "
    "m_sds AS (SELECT v.vdc, sum(v.volsize) AS sds_bytes FROM san.volume v "
    "WHERE v.completed = true GROUP BY v.vdc) "
    "SELECT c.id, c.name, c.description, ugr.role_id, ugr.role_name, "
    "c.quota_ram_gb, c.quota_space_gb, c.quota_cpu_ghz, c.quota_cpu_cores, "
    "c.quota_space_snapshots, c.quota_oversubscription_rate_space_gb, "
    "c.quota_oversubscription_rate_ram, c.quota_oversubscription_rate_cpu_cores, "
    "c.quota_oversubscription_rate_cpu_ghz, c.quota_oversubscription_rate_space_snapshots, "
    "EXTRACT(EPOCH FROM c.created)::bigint AS created, "
    "EXTRACT(EPOCH FROM c.modified)::bigint AS modified, "
    "COALESCE(t.vms_total, 0)::integer AS vms_total, "
    "COALESCE(r.vms_running, 0)::integer AS vms_running, "
    "(COALESCE(m.memory_running, 0) / 1048576 / 1024)::integer AS ram_usage, "
    "((COALESCE(m.memory_running, 0) / 1048576 / 1024)::double precision) "
    "/ NULLIF(c.quota_ram_gb, 0) AS ram_quota_usage, "
    "COALESCE(m.cpu_running, 0)::integer AS cpu_running, "
    "(m.cpu_running::double precision) / NULLIF(c.quota_cpu_cores, 0) "
    "AS cpu_cores_quota_usage, "
    "((COALESCE(s.volsizes, 0) / 1048576 / 1024)::bigint "
    "+ (COALESCE(sd.sds_bytes, 0) / 1048576 / 1024)::bigint) "
    "AS space_gb_used, "
    "(NULLIF(COALESCE(s.volsizes, 0) + COALESCE(sd.sds_bytes, 0), 0)::double precision) "
    "/ 1048576 / 1024 / NULLIF(c.quota_space_gb, 0) AS space_quota_usage "
    "FROM management.vdc c CROSS JOIN user_global_role ugr "
    "LEFT OUTER JOIN m_total t ON t.vdc = c.id "
    "LEFT OUTER JOIN m_running r ON r.vdc = c.id "
    "LEFT OUTER JOIN m_mem m ON m.vdc = c.id "
    "LEFT OUTER JOIN m_stor s ON s.vdc = c.id "
    "LEFT OUTER JOIN m_sds sd ON sd.vdc = c.id "
    "WHERE c.id > 1";

// Starts from the vDC ids in the user's scope rows (attribute 1), grouped so that each vDC appears
// once. If several roles reach the same vDC, the lowest role id stands for it: roles 7 and 4 on
// vDC 12 give one row with role 4. The final test on c.id also drops scope values that name no
// existing vDC, whose joined columns would all be NULL. The usage part repeats that of the global
// list and has to change together with it.
constexpr std::string_view kUserVdcListScoped =
    "WITH users_vdc AS (SELECT urs.value AS vdc_id, min(ur.role_id) AS role_id, "
    "(SELECT r.name FROM management.a_role r WHERE r.id = min(ur.role_id)) AS role_name "
    "FROM management.user_role ur JOIN management.user_role_scope urs "
    "ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id "
    "WHERE ur.user_id = $1 AND urs.attr_id = 1 GROUP BY urs.value), "
    "m_total AS (SELECT vdc, count(id) AS vms_total FROM vm.machine GROUP BY vdc), "
    "m_running AS (SELECT mr.vdc, count(mr.id) AS vms_running "
    "FROM vm.machine mr, vm.status_map sm WHERE sm.vm_id = mr.id AND sm.status_id = 3 "
    "GROUP BY vdc), "
    "m_mem AS (SELECT mmem.vdc, sum(mmem.memory_count) AS memory_running, "
    "sum(cpu_count) AS cpu_running FROM vm.machine mmem, vm.status_map sm "
    "WHERE sm.vm_id = mmem.id AND sm.status_id = 3 GROUP BY vdc), "
    "m_stor AS (SELECT md.vdc, sum(md.volsize) AS volsizes FROM (SELECT DISTINCT m.vdc, ds.guid, ds.volsize "
    "FROM vm.machine m, storage.dataset ds, vm.disk_assignment da "
    "WHERE da.machine_id = m.id AND da.disk_guid = ds.guid) md GROUP BY md.vdc), "
    "m_sds AS (SELECT v.vdc, sum(v.volsize) AS sds_bytes FROM san.volume v "
    "WHERE v.completed = true GROUP BY v.vdc) "
    "SELECT c.id, c.name, c.description, uc.role_id, uc.role_name, "
    "c.quota_ram_gb, c.quota_space_gb, c.quota_cpu_ghz, c.quota_cpu_cores, "
    "c.quota_space_snapshots, c.quota_oversubscription_rate_space_gb, "
    "c.quota_oversubscription_rate_ram, c.quota_oversubscription_rate_cpu_cores, "
    "c.quota_oversubscription_rate_cpu_ghz, c.quota_oversubscription_rate_space_snapshots, "
    "EXTRACT(EPOCH FROM c.created)::bigint AS created, "
    "EXTRACT(EPOCH FROM c.modified)::bigint AS modified, "
    "COALESCE(t.vms_total, 0)::integer AS vms_total, "
    "COALESCE(r.vms_running, 0)::integer AS vms_running, "
    "(COALESCE(m.memory_running, 0) / 1048576 / 1024)::integer AS ram_usage, "
    "((COALESCE(m.memory_running, 0) / 1048576 / 1024)::double precision) "
    "/ NULLIF(c.quota_ram_gb, 0) AS ram_quota_usage, "
    "COALESCE(m.cpu_running, 0)::integer AS cpu_running, "
    "(m.cpu_running::double precision) / NULLIF(c.quota_cpu_cores, 0) "
    "AS cpu_cores_quota_usage, "
    "((COALESCE(s.volsizes, 0) / 1048576 / 1024)::bigint "
    "+ (COALESCE(sd.sds_bytes, 0) / 1048576 / 1024)::bigint) "
    "AS space_gb_used, "
    "(NULLIF(COALESCE(s.volsizes, 0) + COALESCE(sd.sds_bytes, 0), 0)::double precision) "
    "/ 1048576 / 1024 / NULLIF(c.quota_space_gb, 0) AS space_quota_usage "
    "FROM users_vdc uc LEFT JOIN management.vdc c ON uc.vdc_id = c.id "
    "LEFT OUTER JOIN m_total t ON t.vdc = c.id "
    "LEFT OUTER JOIN m_running r ON r.vdc = c.id "
    "LEFT OUTER JOIN m_mem m ON m.vdc = c.id "
    "LEFT OUTER JOIN m_stor s ON s.vdc = c.id "
    "LEFT OUTER JOIN m_sds sd ON sd.vdc = c.id "
    "WHERE c.id > 1";

// The caller decides which statement applies; the flag is not checked against the user's roles.
// The global one shows every vDC above 1, each with the user's lowest-numbered role that declares
// no scopes. It cross joins that role, so a user without such a role gets an empty list, not an
// error. The scoped one shows only the vDCs named in the user's scope rows. Neither sorts its
// rows.
Result<std::vector<VdcListRow>, DbError> fetch_user_vdc_list(Tx& tx, std::int32_t user_id,
                                                             bool global_role) {
  return read_all<VdcListRow>(tx, global_role ? kUserVdcListGlobal : kUserVdcListScoped, user_id);
}

}  // namespace ndd::db::entities::vdc

namespace ndd::db::entities::vdc {

// The columns ManagementVdcRow::decode reads, shared by the two list statements below.
// kFindVdcById and the RETURNING part of kInsertVdc spell the same list out, so a new column has
// to be added there as well.
constexpr std::string_view kVdcColumns =
    "id, name, description, quota_ram_gb, quota_space_gb, quota_cpu_ghz, quota_cpu_cores, "
    "quota_space_snapshots, quota_oversubscription_rate_space_gb, quota_oversubscription_rate_ram, "
    "quota_oversubscription_rate_cpu_cores, quota_oversubscription_rate_cpu_ghz, "
    "quota_oversubscription_rate_space_snapshots, modified, created";

// The id is left to the database and comes back through RETURNING along with the rest of the
// stored row, which saves a second read.
constexpr std::string_view kInsertVdc =
    "INSERT INTO management.vdc (name, description, quota_ram_gb, quota_space_gb, quota_cpu_ghz, "
    "quota_cpu_cores, quota_space_snapshots, quota_oversubscription_rate_space_gb, "
    "quota_oversubscription_rate_ram, quota_oversubscription_rate_cpu_cores, "
    "quota_oversubscription_rate_cpu_ghz, quota_oversubscription_rate_space_snapshots, modified, created) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
    "RETURNING id, name, description, quota_ram_gb, quota_space_gb, quota_cpu_ghz, quota_cpu_cores, "
    "quota_space_snapshots, quota_oversubscription_rate_space_gb, quota_oversubscription_rate_ram, "
    "quota_oversubscription_rate_cpu_cores, quota_oversubscription_rate_cpu_ghz, "
    "quota_oversubscription_rate_space_snapshots, modified, created";

// Values are bound by position, so their order must follow the column list of kInsertVdc: $1 and
// $2 are name and description, $3 to $12 the quotas and rates, $13 and $14 the times. The creation
// time is passed twice because a new vDC starts with modified equal to created.
Result<ManagementVdcRow, DbError> insert_vdc(Tx& tx, const NewVdc& v) {
  const VdcQuotas& q = v.quotas;
  return insert_one_record<ManagementVdcRow>(
      tx, kInsertVdc,
      {Param(v.name), Param(v.description), Param(q.quota_ram_gb), Param(q.quota_space_gb), Param(q.quota_cpu_ghz),
       Param(q.quota_cpu_cores), Param(q.quota_space_snapshots), Param(q.quota_oversubscription_rate_space_gb),
       Param(q.quota_oversubscription_rate_ram), Param(q.quota_oversubscription_rate_cpu_cores),
       Param(q.quota_oversubscription_rate_cpu_ghz), Param(q.quota_oversubscription_rate_space_snapshots),
       Param(v.created), Param(v.created)});
}

// Builds the SET list from the given columns only, leaving the others as they are. Setting name
// and quota_ram_gb gives "SET name = $1, quota_ram_gb = $2, modified = $3 WHERE id = $4". An empty
// list still moves modified, just as touch_vdc does. Naming a column twice makes PostgreSQL refuse
// the statement. The result is 0 when the vDC does not exist.
Result<std::uint64_t, DbError> update_vdc(Tx& tx, std::int32_t id, const std::vector<VdcColumnValue>& set,
                                          Timestamp modified) {
  // The statement is made of fixed column names only; every value is bound.
  std::string sql = "UPDATE management.vdc SET ";
  std::vector<Param> params;
  // Two more than the columns, for modified and the id.
  params.reserve(set.size() + 2);
  for (const auto& c : set) {
    const bool known = std::ranges::find(kVdcSettableColumns, c.column) != std::end(kVdcSettableColumns);
    // Column names cannot be bound as parameters and go into the SQL text, so each one must be in
    // the fixed list. The check returns before anything is sent, so one unknown column means none
    // is changed.
    if (!known) return unexpected(DbError::custom(fmt::format("update_vdc: column {} may not be set", c.column)));
    // The value is one of several types; the visitor wraps whichever it holds in a Param.
    params.push_back(std::visit([](const auto& v) { return Param(v); }, c.value));
    // Taken after the push, the size is the 1-based number of the value just added. Pushing later
    // would shift each placeholder by one. The trailing comma is always followed by the modified
    // column.
    sql += fmt::format("{} = ${}, ", c.column, params.size());
  }
  params.emplace_back(modified);
  sql += fmt::format("modified = ${}", params.size());
  // Added last, so the id takes the highest number and the WHERE clause matches it.
  params.emplace_back(id);
  sql += fmt::format(" WHERE id = ${}", params.size());
  return rows_affected_params(tx, sql, params);
}

constexpr std::string_view kTouchVdc = "UPDATE management.vdc SET modified = $1 WHERE id = $2";

// Moves modified without changing anything else of the vDC. The time is bound first and the id
// second, the reverse of the parameter order.
Result<std::uint64_t, DbError> touch_vdc(Tx& tx, std::int32_t id, Timestamp modified) {
  return rows_affected(tx, kTouchVdc, modified, id);
}

constexpr std::string_view kDeleteVdc = "DELETE FROM management.vdc WHERE id = $1";

// Removes the vDC's own row only and names no other table. False means there was no such vDC,
// which is not treated as an error.
Result<bool, DbError> delete_vdc_by_id(Tx& tx, std::int32_t id) {
  auto n = rows_affected(tx, kDeleteVdc, id);
  if (!n) return unexpected(std::move(n.error()));
  return *n > 0;
}

// Skips vDC 1, as the user lists do, and promises no order.
Result<std::vector<ManagementVdcRow>, DbError> list_vdcs_above_one(Tx& tx) {
  // Formatted on the first call and kept for the life of the program; the text does not depend on
  // any argument.
  static const std::string sql = fmt::format("SELECT {} FROM management.vdc WHERE id > 1", kVdcColumns);
  return read_all<ManagementVdcRow>(tx, sql);
}

// Ids without a vDC are simply missing from the result and a repeated id yields one row, so the
// result can be shorter than the list. Rows do not follow the order of ids; callers should match
// them by id.
Result<std::vector<ManagementVdcRow>, DbError> find_vdcs_by_ids(Tx& tx, const std::vector<std::int32_t>& ids) {
  // An empty list can match nothing, so no query is sent.
  if (ids.empty()) return std::vector<ManagementVdcRow>{};
  static const std::string sql =
      fmt::format("SELECT {} FROM management.vdc WHERE id = ANY($1::integer[])", kVdcColumns);
  return read_all<ManagementVdcRow>(tx, sql, ids);
}

// One role held by one user, as read from kVdcRoleHolders.
Result<UserRolePair, DbError> UserRolePair::decode(const Row& row, std::string_view p) {
  return decoding([&] { return UserRolePair{field<std::int32_t>(row, p, "user_id"), field<std::int32_t>(row, p, "role_id")}; });
}

// The first half finds assignments whose scope rows name this vDC. The second adds every
// assignment of a role that does not declare attribute 1, since nothing ties it to particular
// vDCs. Only that attribute is tested, so a role scoped by something else still counts here,
// whereas the global list above wants a role with no declared scopes at all. UNION drops pairs
// found by both halves, and the ORDER BY sorts the combined result by user, then role.
constexpr std::string_view kVdcRoleHolders =
    "SELECT ur.user_id, ur.role_id FROM management.user_role ur "
    "JOIN management.user_role_scope urs ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id "
    "WHERE urs.attr_id = 1 AND urs.value = $1 "
    "UNION "
    "SELECT ur.user_id, ur.role_id FROM management.user_role ur "
    "WHERE NOT EXISTS (SELECT 1 FROM management.role_scopes ra WHERE ra.role_id = ur.role_id AND ra.attr_id = 1) "
    "ORDER BY 1, 2";

// A user appears once for each qualifying role, so callers that want distinct users must remove
// repeats. The vDC itself is not looked up: for an unknown id the holders of roles not tied to
// vDCs still come back.
Result<std::vector<UserRolePair>, DbError> fetch_vdc_role_holders(Tx& tx, std::int32_t vdc) {
  return read_all<UserRolePair>(tx, kVdcRoleHolders, vdc);
}

// Has no lock of its own but forwards to vm::lock_vdc_creation, so callers of either function meet
// at the same lock for a vDC. Giving this one a separate lock would let the two run side by side.
Result<void, DbError> lock_vdc_tenancy(Tx& tx, std::int32_t vdc) { return vm::lock_vdc_creation(tx, vdc); }

}  // namespace ndd::db::entities::vdc
