// Tenants (vDCs): the management.vdc row, the quota usage a VM or volume method checks against
// the quotas, and the list of vDCs one user may see with their usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vdc {

// One row of management.vdc (primary key id). Quotas in GiB (2^30 bytes) and vCPUs.
struct ManagementVdcRow {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int32_t> quota_ram_gb;
  std::optional<std::int32_t> quota_space_gb;
  std::optional<std::int32_t> quota_cpu_ghz;
  std::optional<std::int32_t> quota_cpu_cores;
  std::optional<std::int32_t> quota_space_snapshots;
  std::optional<double> quota_oversubscription_rate_space_gb;
  std::optional<double> quota_oversubscription_rate_ram;
  std::optional<double> quota_oversubscription_rate_cpu_cores;
  std::optional<double> quota_oversubscription_rate_cpu_ghz;
  std::optional<double> quota_oversubscription_rate_space_snapshots;
  Timestamp modified;
  Timestamp created;

  static Result<ManagementVdcRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The vDC by id; nullopt when there is none.
Result<std::optional<ManagementVdcRow>, DbError> find_vdc_by_id(Tx& tx, std::int32_t id);

// The id of every vDC, in no order.
Result<std::unordered_set<std::int32_t>, DbError> fetch_vdc_ids(Tx& tx);

// What of a vDC's quotas is in use. Running means a vm.status_map row with status_id 3.
struct VdcQuotaUsageRow {
  std::int32_t id = 0;
  std::int32_t ram_usage = 0;  // memory of the running VMs, whole GiB (rounded)
  std::optional<std::int32_t> quota_ram_gb;
  std::optional<double> ram_quota_usage;  // exact GiB / quota; absent without a quota (or 0)
  std::int32_t cpu_running = 0;           // vCPUs of the running VMs
  std::optional<std::int32_t> quota_cpu_cores;
  std::optional<double> cpu_cores_quota_usage;  // absent when nothing runs or without a quota
  std::optional<std::int32_t> quota_space_gb;
  std::int64_t vdisks_gb = 0;       // disks of the vDC's VMs, whatever their status, each once
  std::int64_t sds_volumes_gb = 0;  // completed SAN volumes only
  std::int64_t space_used_gb = 0;   // the two rounded figures added

  static Result<VdcQuotaUsageRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The usage row of vDC `id` (vDC 1 included); nullopt when no vDC has that id.
Result<std::optional<VdcQuotaUsageRow>, DbError> fetch_vdc_quota_usage(Tx& tx, std::int32_t id);

// One vDC of a user's list, with the role through which the user sees it.
struct VdcListRow {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::int32_t role_id = 0;
  std::string role_name;
  std::optional<std::int32_t> quota_ram_gb;
  std::optional<std::int32_t> quota_space_gb;
  std::optional<std::int32_t> quota_cpu_ghz;
  std::optional<std::int32_t> quota_cpu_cores;
  std::optional<std::int32_t> quota_space_snapshots;
  std::optional<double> quota_oversubscription_rate_space_gb;
  std::optional<double> quota_oversubscription_rate_ram;
  std::optional<double> quota_oversubscription_rate_cpu_cores;
  std::optional<double> quota_oversubscription_rate_cpu_ghz;
  std::optional<double> quota_oversubscription_rate_space_snapshots;
  std::int64_t created = 0;  // Unix seconds, 64-bit so that dates past 2038 list
  std::int64_t modified = 0;
  std::int32_t vms_total = 0;
  std::int32_t vms_running = 0;
  std::int32_t ram_usage = 0;
  std::optional<double> ram_quota_usage;
  std::int32_t cpu_running = 0;
  std::optional<double> cpu_cores_quota_usage;
  std::int64_t space_gb_used = 0;
  std::optional<double> space_quota_usage;  // absent without storage in use or without a quota

  static Result<VdcListRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The vDCs user `user_id` may see, vDC 1 never among them, in the database's order. With
// `global_role` every vDC, each with the user's unscoped role of lowest id (none when the user
// has no unscoped role); otherwise the vDCs named by the user's vDC-scope rows (attribute 1),
// each with the lowest role scoped to it.
Result<std::vector<VdcListRow>, DbError> fetch_user_vdc_list(Tx& tx, std::int32_t user_id,
                                                             bool global_role);

// ---- Rows the tenant methods write ---------------------------------------------------------------

// A vDC's quotas and over-subscription rates as a client gives them; none leaves the column NULL.
struct VdcQuotas {
  std::optional<std::int32_t> quota_ram_gb;
  std::optional<std::int32_t> quota_space_gb;
  std::optional<std::int32_t> quota_cpu_ghz;
  std::optional<std::int32_t> quota_cpu_cores;
  std::optional<std::int32_t> quota_space_snapshots;
  std::optional<double> quota_oversubscription_rate_space_gb;
  std::optional<double> quota_oversubscription_rate_ram;
  std::optional<double> quota_oversubscription_rate_cpu_cores;
  std::optional<double> quota_oversubscription_rate_cpu_ghz;
  std::optional<double> quota_oversubscription_rate_space_snapshots;
};

// What a new vDC is made of; the database gives the id.
struct NewVdc {
  std::string name;
  std::optional<std::string> description;
  VdcQuotas quotas;
  Timestamp created;  // also the first `modified`
};

// One INSERT of every column but id; the row as stored.
Result<ManagementVdcRow, DbError> insert_vdc(Tx& tx, const NewVdc& vdc);

// One setting of `vdc-set`: the column and its new value (none writes NULL).
struct VdcColumnValue {
  std::string_view column;  // one of kVdcSettableColumns
  std::variant<std::optional<std::string>, std::optional<std::int32_t>, std::optional<double>> value;
};
// The columns a vDC's settings may change, in the order an update writes them.
inline constexpr std::string_view kVdcSettableColumns[] = {
    "name", "description", "quota_ram_gb", "quota_space_gb", "quota_cpu_ghz", "quota_cpu_cores",
    "quota_space_snapshots", "quota_oversubscription_rate_space_gb", "quota_oversubscription_rate_ram",
    "quota_oversubscription_rate_cpu_cores", "quota_oversubscription_rate_cpu_ghz",
    "quota_oversubscription_rate_space_snapshots"};

// One UPDATE of the given columns (each must be one of kVdcSettableColumns, else a Custom error
// and no statement) and of `modified`; the rows changed (0 for an unknown id).
Result<std::uint64_t, DbError> update_vdc(Tx& tx, std::int32_t id, const std::vector<VdcColumnValue>& set,
                                          Timestamp modified);
// Sets `modified` alone; the rows changed.
Result<std::uint64_t, DbError> touch_vdc(Tx& tx, std::int32_t id, Timestamp modified);
// True when the row was there.
Result<bool, DbError> delete_vdc_by_id(Tx& tx, std::int32_t id);

// Every vDC with an id above 1, in the database's order; and the vDCs among `ids`.
Result<std::vector<ManagementVdcRow>, DbError> list_vdcs_above_one(Tx& tx);
Result<std::vector<ManagementVdcRow>, DbError> find_vdcs_by_ids(Tx& tx, const std::vector<std::int32_t>& ids);

// Who holds which role in vDC `vdc`: the roles scoped to it (attribute 1) and the roles not
// defined with the vDC scope at all, without repeats, by user and role.
struct UserRolePair {
  std::int32_t user_id = 0;
  std::int32_t role_id = 0;
  friend bool operator==(const UserRolePair&, const UserRolePair&) = default;
  static Result<UserRolePair, DbError> decode(const Row& row, std::string_view prefix);
};
Result<std::vector<UserRolePair>, DbError> fetch_vdc_role_holders(Tx& tx, std::int32_t vdc);

// Serialises the changes of one vDC's membership (VM creation, deletion of the vDC) until the
// transaction ends: the lock VM creation takes before it counts and inserts.
Result<void, DbError> lock_vdc_tenancy(Tx& tx, std::int32_t vdc);

}  // namespace ndd::db::entities::vdc
