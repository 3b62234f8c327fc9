#include "db/entities/vdc/vdc.hpp"

#include <string>

namespace ndd::db::entities::vdc {

namespace {

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

// An optional column the statement does not return reads as absent, like a NULL.
template <class T>
std::optional<T> opt(const Row& row, const std::string& name) {
  if (!row.has_column(name)) return std::nullopt;
  return row.get<std::optional<T>>(name);
}

template <class T>
Result<std::optional<T>, DbError> read_one(const Result<Rows, DbError>& rows) {
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<T>{};
  try {
    return std::optional<T>(T::decode((*rows)[0]));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

}  // namespace

ManagementVdcRow ManagementVdcRow::decode(const Row& row, std::string_view p) {
  ManagementVdcRow r;
  r.id = row.get<std::int32_t>(col(p, "id"));
  r.name = opt<std::string>(row, col(p, "name"));
  r.description = opt<std::string>(row, col(p, "description"));
  r.quota_ram_gb = opt<std::int32_t>(row, col(p, "quota_ram_gb"));
  r.quota_space_gb = opt<std::int32_t>(row, col(p, "quota_space_gb"));
  r.quota_cpu_ghz = opt<std::int32_t>(row, col(p, "quota_cpu_ghz"));
  r.quota_cpu_cores = opt<std::int32_t>(row, col(p, "quota_cpu_cores"));
  r.quota_space_snapshots = opt<std::int32_t>(row, col(p, "quota_space_snapshots"));
  r.quota_oversubscription_rate_space_gb =
      opt<double>(row, col(p, "quota_oversubscription_rate_space_gb"));
  r.quota_oversubscription_rate_ram =
      opt<double>(row, col(p, "quota_oversubscription_rate_ram"));
  r.quota_oversubscription_rate_cpu_cores =
      opt<double>(row, col(p, "quota_oversubscription_rate_cpu_cores"));
  r.quota_oversubscription_rate_cpu_ghz =
      opt<double>(row, col(p, "quota_oversubscription_rate_cpu_ghz"));
  r.quota_oversubscription_rate_space_snapshots =
      opt<double>(row, col(p, "quota_oversubscription_rate_space_snapshots"));
  r.modified = row.get<Timestamp>(col(p, "modified"));
  r.created = row.get<Timestamp>(col(p, "created"));
  return r;
}

VdcQuotaUsageRow VdcQuotaUsageRow::decode(const Row& row, std::string_view p) {
  VdcQuotaUsageRow r;
  r.id = row.get<std::int32_t>(col(p, "id"));
  r.ram_usage = row.get<std::int32_t>(col(p, "ram_usage"));
  r.quota_ram_gb = opt<std::int32_t>(row, col(p, "quota_ram_gb"));
  r.ram_quota_usage = opt<double>(row, col(p, "ram_quota_usage"));
  r.cpu_running = row.get<std::int32_t>(col(p, "cpu_running"));
  r.quota_cpu_cores = opt<std::int32_t>(row, col(p, "quota_cpu_cores"));
  r.cpu_cores_quota_usage = opt<double>(row, col(p, "cpu_cores_quota_usage"));
  r.quota_space_gb = opt<std::int32_t>(row, col(p, "quota_space_gb"));
  r.vdisks_gb = row.get<std::int64_t>(col(p, "vdisks_gb"));
  r.sds_volumes_gb = row.get<std::int64_t>(col(p, "sds_volumes_gb"));
  r.space_used_gb = row.get<std::int64_t>(col(p, "space_used_gb"));
  return r;
}

VdcListRow VdcListRow::decode(const Row& row, std::string_view p) {
  VdcListRow r;
  r.id = row.get<std::int32_t>(col(p, "id"));
  r.name = opt<std::string>(row, col(p, "name"));
  r.description = opt<std::string>(row, col(p, "description"));
  r.role_id = row.get<std::int32_t>(col(p, "role_id"));
  r.role_name = row.get<std::string>(col(p, "role_name"));
  r.quota_ram_gb = opt<std::int32_t>(row, col(p, "quota_ram_gb"));
  r.quota_space_gb = opt<std::int32_t>(row, col(p, "quota_space_gb"));
  r.quota_cpu_ghz = opt<std::int32_t>(row, col(p, "quota_cpu_ghz"));
  r.quota_cpu_cores = opt<std::int32_t>(row, col(p, "quota_cpu_cores"));
  r.quota_space_snapshots = opt<std::int32_t>(row, col(p, "quota_space_snapshots"));
  r.quota_oversubscription_rate_space_gb =
      opt<double>(row, col(p, "quota_oversubscription_rate_space_gb"));
  r.quota_oversubscription_rate_ram =
      opt<double>(row, col(p, "quota_oversubscription_rate_ram"));
  r.quota_oversubscription_rate_cpu_cores =
      opt<double>(row, col(p, "quota_oversubscription_rate_cpu_cores"));
  r.quota_oversubscription_rate_cpu_ghz =
      opt<double>(row, col(p, "quota_oversubscription_rate_cpu_ghz"));
  r.quota_oversubscription_rate_space_snapshots =
      opt<double>(row, col(p, "quota_oversubscription_rate_space_snapshots"));
  r.created = row.get<std::int64_t>(col(p, "created"));
  r.modified = row.get<std::int64_t>(col(p, "modified"));
  r.vms_total = row.get<std::int32_t>(col(p, "vms_total"));
  r.vms_running = row.get<std::int32_t>(col(p, "vms_running"));
  r.ram_usage = row.get<std::int32_t>(col(p, "ram_usage"));
  r.ram_quota_usage = opt<double>(row, col(p, "ram_quota_usage"));
  r.cpu_running = row.get<std::int32_t>(col(p, "cpu_running"));
  r.cpu_cores_quota_usage = opt<double>(row, col(p, "cpu_cores_quota_usage"));
  r.space_gb_used = row.get<std::int64_t>(col(p, "space_gb_used"));
  r.space_quota_usage = opt<double>(row, col(p, "space_quota_usage"));
  return r;
}

constexpr std::string_view kFindVdcById =
    "SELECT id, name, description, quota_ram_gb, quota_space_gb, quota_cpu_ghz, quota_cpu_cores, "
    "quota_space_snapshots, quota_oversubscription_rate_space_gb, quota_oversubscription_rate_ram, "
    "quota_oversubscription_rate_cpu_cores, quota_oversubscription_rate_cpu_ghz, "
    "quota_oversubscription_rate_space_snapshots, modified, created "
    "FROM management.vdc WHERE id = $1 LIMIT 1";

Result<std::optional<ManagementVdcRow>, DbError> find_vdc_by_id(Tx& tx, std::int32_t id) {
  return read_one<ManagementVdcRow>(tx.query(kFindVdcById, id));
}

// Byte sums of 64-bit columns are numeric, so the GiB divisions are exact and the casts round
// halves away from zero. The vCPU share is 0, not absent, when nothing of the vDC runs.
constexpr std::string_view kFetchVdcQuotaUsage =
    "WITH m_mem AS (SELECT mmem.vdc, sum(mmem.memory_count) AS memory_running, "
    "sum(cpu_count) AS cpu_running FROM vm.machine mmem, vm.status_map sm "
    "WHERE sm.vm_id = mmem.id AND sm.status_id = 3 GROUP BY vdc), "
    "m_stor AS (SELECT m.vdc, sum(ds.volsize) AS volsizes "
    "FROM vm.machine m, storage.dataset ds, vm.disk_assignment da "
    "WHERE da.machine_id = m.id AND da.disk_guid = ds.guid GROUP BY m.vdc), "
    "m_sds AS (SELECT v.vdc, sum(v.volsize) AS sds_bytes FROM san.volume v "
    "WHERE v.completed = true GROUP BY v.vdc) "
    "SELECT c.id, "
    "(COALESCE(m.memory_running, 0) / 1048576 / 1024)::integer AS ram_usage, "
    "c.quota_ram_gb, "
    "((COALESCE(m.memory_running, 0) / 1048576 / 1024)::double precision) "
    "/ NULLIF(c.quota_ram_gb, 0) AS ram_quota_usage, "
    "COALESCE(m.cpu_running, 0)::integer AS cpu_running, "
    "c.quota_cpu_cores, "
    "(COALESCE(m.cpu_running, 0)::double precision) / NULLIF(c.quota_cpu_cores, 0) "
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

Result<std::optional<VdcQuotaUsageRow>, DbError> fetch_vdc_quota_usage(Tx& tx, std::int32_t id) {
  return read_one<VdcQuotaUsageRow>(tx.query(kFetchVdcQuotaUsage, id));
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
    "m_stor AS (SELECT m.vdc, sum(ds.volsize) AS volsizes "
    "FROM vm.machine m, storage.dataset ds, vm.disk_assignment da "
    "WHERE da.machine_id = m.id AND da.disk_guid = ds.guid GROUP BY m.vdc), "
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
    "(COALESCE(m.cpu_running, 0)::double precision) / NULLIF(c.quota_cpu_cores, 0) "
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
    "m_stor AS (SELECT m.vdc, sum(ds.volsize) AS volsizes "
    "FROM vm.machine m, storage.dataset ds, vm.disk_assignment da "
    "WHERE da.machine_id = m.id AND da.disk_guid = ds.guid GROUP BY m.vdc), "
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
    "(COALESCE(m.cpu_running, 0)::double precision) / NULLIF(c.quota_cpu_cores, 0) "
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

Result<std::vector<VdcListRow>, DbError> fetch_user_vdc_list(Tx& tx, std::int32_t user_id,
                                                             bool global_role) {
  auto rows = tx.query(global_role ? kUserVdcListGlobal : kUserVdcListScoped, user_id);
  if (!rows) return unexpected(rows.error());
  std::vector<VdcListRow> out;
  out.reserve(rows->size());
  try {
    for (const Row& row : *rows) out.push_back(VdcListRow::decode(row));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

}  // namespace ndd::db::entities::vdc
