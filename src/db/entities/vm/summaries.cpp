/*
 * Reads facts about one VM, or its snapshots, on behalf of a user. Each fetch function picks
 * between two statements by its unrestricted flag: one that ties the VM's VDC to the user's
 * grants, and one that looks at the VM id alone. Three of the four build the scoped form by
 * putting a SELECT behind the shared grants CTE with role_scoped; fetch_vm_id_for_user has a
 * complete statement of its own. A VM the user may not see gives the same empty result as one that
 * does not exist.
 */
#include "db/entities/vm/summaries.hpp"

#include <string_view>

#include "db/entities/vm/grants.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {
// A role-scoped summary: the grants CTE up to its closing parenthesis, a line feed, the SELECT
// ($1 the user, $2 the VM).
std::string role_scoped(std::string_view select) {
  // Cuts behind the last closing parenthesis, so "WITH a AS (SELECT 1) SELECT x" becomes "WITH a
  // AS (SELECT 1)". This relies on the shared text having no parenthesis after the CTE; without
  // any at all, npos + 1 wraps to 0 and the prefix is empty.
  std::string sql(kGrantsRoleScoped.substr(0, kGrantsRoleScoped.rfind(')') + 1));
  sql += '\n';
  sql += select;
  return sql;
}
}  // namespace

// Grouping by role gives one row per role, and the ascending order puts the lowest role first,
// which is the row the fetch takes. The inner joins on disks leave no group for a VM without one.
// Memory is divided as an integer, while the sum of volsize is numeric and is rounded by the cast:
// 1610612736 bytes (1.5 GiB) give 1 as ram_gb but 2 as disks_total_size.
constexpr std::string_view kPowerSummaryRoleScopedSelect = R"sql(SELECT
    m.id,
    m.name AS vm_name,
    m.vdc,
    a.role_id,
    cpu_count AS vcpu_cores,
    (memory_count / 1048576 / 1024)::bigint AS ram_gb,
    m.hw_version,
    (sum(ds.volsize) / 1048576 / 1024)::bigint AS disks_total_size,
    m.os_type,
    m.create_completed,
    m.nvme,
    m.rhost
FROM
    vm.machine m,
    vm.disk_assignment da,
    storage.dataset ds,
    grants_all a
WHERE
    m.id = $2 AND
    da.machine_id = m.id AND
    da.disk_guid = ds.guid AND
    a.vdc_id = m.vdc
GROUP BY m.id, m.name, m.vdc, a.role_id, m.cpu_count, m.memory_count, m.hw_version, m.os_type, m.create_completed, m.nvme, m.rhost
ORDER BY a.role_id)sql";

// Here $1 is the VM, where the scoped form has the user. Grouping by m.id for a single id yields
// at most one row, so no ordering is needed. The literal role 1 keeps the columns equal to the
// scoped form, so one piece of code reads both.
constexpr std::string_view kPowerSummaryUnrestricted = R"sql(SELECT
    m.id,
    m.name AS vm_name,
    m.vdc,
    1 AS role_id,
    cpu_count AS vcpu_cores,
    (memory_count / 1048576 / 1024)::bigint AS ram_gb,
    m.hw_version,
    (sum(ds.volsize) / 1048576 / 1024)::bigint AS disks_total_size,
    m.os_type,
    m.create_completed,
    m.nvme,
    m.rhost
FROM
    vm.machine m,
    vm.disk_assignment da,
    storage.dataset ds
WHERE
    da.machine_id = m.id AND
    da.disk_guid = ds.guid AND
    m.id = $1
GROUP BY m.id, m.name, m.vdc, m.cpu_count, m.memory_count, m.hw_version, m.os_type, m.create_completed, m.nvme, m.rhost)sql";

Result<std::optional<VmPowerSummaryRow>, DbError> fetch_vm_power_summary(Tx& tx, std::int32_t user_id,
                                                                         VmId vm_id, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmPowerSummaryRow>, DbError> {
    // The arguments follow the numbering of the chosen statement: the VM alone, or the user as $1
    // for the grants CTE and the VM as $2 for the SELECT.
    auto rows = unrestricted ? tx.query(kPowerSummaryUnrestricted, vm_id)
                             : tx.query(role_scoped(kPowerSummaryRoleScopedSelect), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    const Row& r = *row;
    // Values are placed by position, so their order must follow the members of VmPowerSummaryRow;
    // swapping two of the same type would still compile.
    return VmPowerSummaryRow{r.get<std::int32_t>("id"),
                             r.get<std::string>("vm_name"),
                             r.get<std::int32_t>("vdc"),
                             r.get<std::optional<std::int32_t>>("role_id"),
                             r.get<std::int32_t>("vcpu_cores"),
                             r.get<std::int64_t>("ram_gb"),
                             r.get<std::optional<std::int16_t>>("hw_version"),
                             r.get<std::int64_t>("disks_total_size"),
                             r.get<std::int32_t>("os_type"),
                             r.get<std::optional<bool>>("create_completed"),
                             r.get<bool>("nvme"),
                             r.get<std::optional<std::int32_t>>("rhost")};
  });
}

// The node is taken from the pool that holds the VM, not from the machine row. A VM whose pool is
// NULL or unknown to storage.pool yields no row and reads as absent.
constexpr std::string_view kNodeRoleRoleScopedSelect = R"sql(SELECT m.id, p.current_node, m.vdc, a.role_id, m.hw_version
FROM vm.machine m, grants_all a, storage.pool p
WHERE m.id = $2 AND a.vdc_id = m.vdc AND m.pool = p.guid)sql";

// Keeps the pool join of the scoped form, so a VM without a matching pool is absent here as well.
constexpr std::string_view kNodeRoleUnrestricted = R"sql(SELECT m.id, p.current_node, m.vdc, 1 AS role_id, m.hw_version
FROM vm.machine m, storage.pool p
WHERE m.pool = p.guid AND m.id = $1)sql";

Result<std::optional<VmNodeRoleRow>, DbError> fetch_vm_node_role(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                 bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmNodeRoleRow>, DbError> {
    auto rows = unrestricted ? tx.query(kNodeRoleUnrestricted, vm_id)
                             : tx.query(role_scoped(kNodeRoleRoleScopedSelect), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    const Row& r = *row;
    return VmNodeRoleRow{r.get<std::int32_t>("id"), r.get<std::int32_t>("current_node"), r.get<std::int32_t>("vdc"),
                         r.get<std::optional<std::int32_t>>("role_id"),
                         r.get<std::optional<std::int16_t>>("hw_version")};
  });
}

// The creation time is read as bigint: an integer cast would stop working in 2038.
constexpr std::string_view kSnapshotForUserRoleScopedSelect = R"sql(SELECT
    sa.guid,
    ds.name,
    ds.volsize,
    extract(epoch FROM sa.crtime)::bigint AS crtime,
    a.role_id AS role_id,
    p.current_node,
    p.consuming
FROM
    vm.machine m,
    storage.pool p,
    grants_all a,
    vm.status_map sm,
    vm.snapshot_assignment sa,
    storage.dataset ds
WHERE
    m.id = $2 AND
    m.pool = p.guid AND
    a.vdc_id = m.vdc AND
    sm.vm_id = m.id AND
    sa.guid = ds.guid AND
    sa.machine_id = m.id
ORDER BY 4)sql";

// ORDER BY 4 means the fourth output column, crtime, so adding or moving a column before it
// changes the sort. vm.status_map is not joined here, so a VM without a map row still shows its
// snapshots.
constexpr std::string_view kSnapshotForUserUnrestricted = R"sql(SELECT
    sa.guid,
    ds.name,
    ds.volsize,
    extract(epoch FROM sa.crtime)::bigint AS crtime,
    1 AS role_id,
    p.current_node,
    p.consuming
FROM
    vm.machine m,
    storage.pool p,
    vm.snapshot_assignment sa,
    storage.dataset ds
WHERE
    m.id = $1 AND
    m.pool = p.guid AND
    sa.guid = ds.guid AND
    sa.machine_id = m.id
ORDER BY 4)sql";

Result<std::vector<VmSnapshotAccessRow>, DbError> fetch_vm_snapshot_for_user(Tx& tx, std::int32_t user_id,
                                                                             VmId vm_id, bool unrestricted) {
  // No snapshots, an unknown VM and a VM outside the user's scope all give an empty vector; only a
  // failed query gives an error.
  return decoding([&]() -> Result<std::vector<VmSnapshotAccessRow>, DbError> {
    auto rows = unrestricted ? tx.query(kSnapshotForUserUnrestricted, vm_id)
                             : tx.query(role_scoped(kSnapshotForUserRoleScopedSelect), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmSnapshotAccessRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      out.push_back(VmSnapshotAccessRow{r.get<std::string>("guid"), r.get<std::string>("name"),
                                        r.get<std::int64_t>("volsize"), r.get<std::int64_t>("crtime"),
                                        r.get<std::optional<std::int32_t>>("role_id"),
                                        r.get<std::int32_t>("current_node"), r.get<bool>("consuming")});
    }
    return out;
  });
}

// A scope entry admits the user only through a role the user still holds.
constexpr std::string_view kVmIdForUserRoleScoped = R"sql(SELECT m.id AS vm_id
FROM vm.machine m
WHERE m.id = $1
  AND EXISTS (
      SELECT 1 FROM management.user_role_scope urs
      JOIN management.user_role ur ON ur.user_id = urs.user_id AND ur.role_id = urs.role_id
      WHERE urs.user_id = $2 AND urs.value = m.vdc AND urs.attr_id = 1
  ))sql";

constexpr std::string_view kVmIdForUserUnrestricted = "SELECT m.id AS vm_id\nFROM vm.machine m WHERE m.id=$1";

Result<std::optional<VmIdRow>, DbError> fetch_vm_id_for_user(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                             bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmIdRow>, DbError> {
    // The scoped statement does not use the grants CTE and numbers its parameters the other way
    // round: $1 is the VM and $2 the user. EXISTS keeps it to one row however many roles grant the
    // VDC.
    auto rows = unrestricted ? tx.query(kVmIdForUserUnrestricted, vm_id)
                             : tx.query(kVmIdForUserRoleScoped, vm_id, user_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmIdRow{row->get<std::int32_t>("vm_id")};
  });
}

}  // namespace ndd::db::entities::vm
