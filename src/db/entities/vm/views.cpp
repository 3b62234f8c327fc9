/*
 * Reads one VM by id together with its status, pool, dataset, boot media and profile, in three
 * forms that differ in their joins and columns. Each fetch builds its statement from the grants
 * CTE, one of the select texts and, for a role-scoped user, the grants join test; it then runs it
 * with the user id and VM id and turns the first row into a struct. Columns are read by their
 * alias, so a renamed or removed alias in a select must be matched in the from_row path that reads
 * it. The readers shared between forms need their columns in every select that feeds them.
 */
#include "db/entities/vm/views.hpp"

#include <string_view>

#include "db/entities/vm/grants.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// Epochs are read as bigint: an integer cast would stop working in 2038.
constexpr std::string_view kVmGetV4Select = R"sql(SELECT
    m.id AS vm_id,
    extract(epoch from m.created)::bigint AS created,
    extract(epoch from m.modified)::bigint AS modified,
    ((extract(epoch from m.modified))*10)::bigint AS incarnation,
    m.name AS vm_name,
    m.description,
    m.pool::text AS pool,
    m.os_type,
    m.os_profile,
    m.memory_count,
    m.cpu_count,
    m.vdc,
    m.hw_version,
    m.service,
    m.cpu_priority,
    m.vcpu_class,
    m.gi_object,
    m.locked,
    s.status_id,
    extract(epoch from s.ts)::bigint AS oper_status_ts,
    m.status AS admin_status,
    m.root_dataset::text AS root_dataset,
    m.create_completed,
    sd.name AS root_dataset_name,
    p.name AS pool_name,
    host(p.lif) AS ndmp_address,
    coalesce(m.last_node, m.rhost, p.current_node) AS current_node,
    coalesce(sign(m.rhost), 0)::integer AS remotely_started,
    bm.id AS boot_media_id,
    g.id AS gc_id,
    g.name AS gc_name,
    coalesce(m.hv_flt_sigabort_interval, pr.def_hv_flt_sigabort_interval) AS hv_flt_sigabort_interval,
    coalesce(m.hv_flt_sigabort_restarts, pr.def_hv_flt_sigabort_restarts) AS hv_flt_sigabort_restarts,
    uu.filepath AS uefi,
    m.nvme
FROM
    vm.machine m,
    grants_all a,
    vm.status_map s,
    storage.dataset sd,
    storage.pool p,
    storage.boot_media bm,
    vm.os_profile pr,
    vm.guest_customization g,
    vm.uefi uu,
    vm.nvmf_console_port ncp
WHERE
    m.id = $2 AND
    m.id = ncp.vm_id AND
    m.os_profile = pr.id AND
    pr.guest_customization = g.id AND
    pr.uefi = uu.id AND
    s.vm_id = m.id AND
    m.root_dataset = sd.guid AND
    m.pool = p.guid AND
    sd.pool = p.guid AND
    m.boot_media = bm.id)sql";

// The LEFT JOIN binds tighter than the commas around it, so its ON clause can name only pr and n,
// and a profile without an os_name row still yields the VM. The fallbacks run in different
// directions: os_name prefers n.name over the profile's name, while net_link_pattern and
// zero_based_link prefer the profile's value over n's. extra_opts takes the VM's own text before
// the profile's.
constexpr std::string_view kVmGetV4InternalSelect = R"sql(SELECT
    m.id AS vm_id,
    extract(epoch from m.created)::bigint AS created,
    extract(epoch from m.modified)::bigint AS modified,
    ((extract(epoch from m.modified))*10)::bigint AS incarnation,
    m.name AS vm_name,
    m.description,
    m.pool::text AS pool,
    m.os_type,
    m.os_profile,
    m.memory_count,
    m.cpu_count,
    m.vdc,
    m.hw_version,
    m.service,
    m.cpu_priority,
    m.vcpu_class,
    m.gi_object,
    m.locked,
    s.status_id,
    extract(epoch from s.ts)::bigint AS oper_status_ts,
    m.status AS admin_status,
    m.root_dataset::text AS root_dataset,
    m.create_completed,
    sd.name AS root_dataset_name,
    p.name AS pool_name,
    host(p.lif) AS ndmp_address,
    coalesce(m.last_node, m.rhost, p.current_node) AS current_node,
    coalesce(sign(m.rhost), 0)::integer AS remotely_started,
    bm.id AS boot_media_id,
    g.id AS gc_id,
    g.name AS gc_name,
    coalesce(m.hv_flt_sigabort_interval, pr.def_hv_flt_sigabort_interval) AS hv_flt_sigabort_interval,
    coalesce(m.hv_flt_sigabort_restarts, pr.def_hv_flt_sigabort_restarts) AS hv_flt_sigabort_restarts,
    uu.filepath AS uefi,
    host(m.vnc_host) AS vnc_host,
    ncp.port AS ncp_port,
    m.disk_sequencer,
    m.balloon_slot,
    m.guest::text AS guest_json,
    host(p.nvmf_inet)::text AS nvmf_inet,
    coalesce(n.name, pr.name) AS os_name,
    coalesce(m.extra_opts, pr.extra_opts) AS extra_opts,
    bm.src AS boot_media_src,
    m.sockets,
    m.cores,
    m.threads,
    coalesce(pr.net_link_pattern, n.net_link_pattern) AS net_link_pattern,
    coalesce(pr.zero_based_link, n.zero_based_link) AS zero_based_link,
    m.nvme
FROM
    vm.machine m,
    grants_all a,
    vm.status_map s,
    storage.dataset sd,
    storage.pool p,
    storage.boot_media bm,
    vm.os_profile pr LEFT JOIN vm.os_name n ON pr.os_name = n.id,
    vm.guest_customization g,
    vm.uefi uu,
    vm.nvmf_console_port ncp
WHERE
    m.id = $2 AND
    m.id = ncp.vm_id AND
    m.os_profile = pr.id AND
    pr.guest_customization = g.id AND
    pr.uefi = uu.id AND
    s.vm_id = m.id AND
    m.root_dataset = sd.guid AND
    m.pool = p.guid AND
    sd.pool = p.guid AND
    m.boot_media = bm.id)sql";

// vm-get's form: the same columns, every table but the VM and its grants outer-joined.
constexpr std::string_view kVmGetDetailSelect = R"sql(SELECT
    m.id AS vm_id,
    extract(epoch from m.created)::bigint AS created,
    extract(epoch from m.modified)::bigint AS modified,
    ((extract(epoch from m.modified))*10)::bigint AS incarnation,
    m.name AS vm_name,
    m.description,
    m.pool::text AS pool,
    m.os_type,
    m.os_profile,
    m.memory_count,
    m.cpu_count,
    m.vdc,
    m.hw_version,
    m.service,
    m.cpu_priority,
    m.vcpu_class,
    m.gi_object,
    m.locked,
    coalesce(s.status_id, 0) AS status_id,
    coalesce(extract(epoch from s.ts)::bigint, 0) AS oper_status_ts,
    m.status AS admin_status,
    m.root_dataset::text AS root_dataset,
    m.create_completed,
    sd.name AS root_dataset_name,
    p.name AS pool_name,
    host(p.lif) AS ndmp_address,
    coalesce(m.last_node, m.rhost, p.current_node) AS current_node,
    coalesce(sign(m.rhost), 0)::integer AS remotely_started,
    bm.id AS boot_media_id,
    g.id AS gc_id,
    g.name AS gc_name,
    coalesce(m.hv_flt_sigabort_interval, pr.def_hv_flt_sigabort_interval) AS hv_flt_sigabort_interval,
    coalesce(m.hv_flt_sigabort_restarts, pr.def_hv_flt_sigabort_restarts) AS hv_flt_sigabort_restarts,
    uu.filepath AS uefi,
    m.nvme
FROM
    vm.machine m
    CROSS JOIN grants_all a
    LEFT JOIN vm.status_map s ON s.vm_id = m.id
    LEFT JOIN storage.pool p ON p.guid = m.pool
    LEFT JOIN storage.dataset sd ON sd.guid = m.root_dataset AND sd.pool = m.pool
    LEFT JOIN storage.boot_media bm ON bm.id = m.boot_media
    LEFT JOIN vm.os_profile pr ON pr.id = m.os_profile
    LEFT JOIN vm.guest_customization g ON g.id = pr.guest_customization
    LEFT JOIN vm.uefi uu ON uu.id = pr.uefi
WHERE
    m.id = $2)sql";

namespace {

// The order is fixed: the CTE has to precede the SELECT that reads grants_all, and the join test
// is appended to the end of the WHERE clause. A select passed in must therefore end with a
// complete condition, with no semicolon, ORDER BY or LIMIT after it. In the unrestricted form no
// test is added, so nothing here ties grants_all to the VM's vDC.
std::string build(std::string_view select, bool unrestricted) {
  std::string sql;
  // Only a size hint to save reallocations; a longer statement still fits.
  sql.reserve(2048);
  sql += grants_cte(unrestricted);
  sql += select;
  if (!unrestricted) sql += kGrantsJoinTest;
  return sql;
}

// Every column but boot_media_id, gc_id and gc_name, which the forms read differently.
void read_shared(const Row& row, VmGetV4Row& v) {
  v.vm_id = row.get<std::int32_t>("vm_id");
  // Whole seconds, rounded by the bigint cast: a time stamp ending in .26 loses the fraction,
  // while one ending in .7 moves up to the next second.
  v.created = row.get<std::int64_t>("created");
  v.modified = row.get<std::int64_t>("modified");
  // Multiplied by ten before the cast, so it tells apart changes within one second: modified at
  // 1700000000.26 gives 17000000003 here, but 1700000000 in the field above.
  v.incarnation = row.get<std::int64_t>("incarnation");
  v.vm_name = row.get<std::string>("vm_name");
  v.description = row.get<std::optional<std::string>>("description");
  // Cast to text in SQL because a ZFS GUID is an unsigned 64-bit number and may not fit a signed
  // bigint.
  v.pool = row.get<std::string>("pool");
  v.os_type = row.get<std::int32_t>("os_type");
  v.os_profile = row.get<std::optional<core::Uuid>>("os_profile");
  v.memory_count = row.get<std::int64_t>("memory_count");
  v.cpu_count = row.get<std::int32_t>("cpu_count");
  v.vdc = row.get<std::int32_t>("vdc");
  v.hw_version = row.get<std::optional<std::int16_t>>("hw_version");
  v.service = row.get<std::int32_t>("service");
  v.cpu_priority = row.get<std::int32_t>("cpu_priority");
  v.vcpu_class = row.get<std::int32_t>("vcpu_class");
  v.gi_object = row.get<std::optional<bool>>("gi_object");
  v.locked = row.get<std::optional<bool>>("locked");
  // Read as a plain integer in every form: the v4 and internal selects require the status map row,
  // and the detail select turns a missing one into 0, as it does for oper_status_ts.
  v.status_id = row.get<std::int32_t>("status_id");
  v.oper_status_ts = row.get<std::int64_t>("oper_status_ts");
  // m.status from the VM row, not to be mixed up with status_id, which comes from the status map.
  v.admin_status = row.get<std::int32_t>("admin_status");
  v.root_dataset = row.get<std::optional<std::string>>("root_dataset");
  v.create_completed = row.get<std::optional<bool>>("create_completed");
  v.root_dataset_name = row.get<std::optional<std::string>>("root_dataset_name");
  v.pool_name = row.get<std::optional<std::string>>("pool_name");
  v.ndmp_address = row.get<std::optional<std::string>>("ndmp_address");
  // The first value set among the VM's last_node, its rhost and the pool's current node. With
  // last_node NULL, rhost 7 and pool node 3 this is 7; it is absent only if all three are NULL.
  v.current_node = row.get<std::optional<std::int32_t>>("current_node");
  // The sign of rhost, not its value: 1 for a positive rhost, 0 for NULL or 0.
  v.remotely_started = row.get<std::int32_t>("remotely_started");
  // The VM's own figure wins over the profile's default, even when it is 0, since coalesce skips
  // only NULL. This goes for the restarts below as well.
  v.hv_flt_sigabort_interval = row.get<std::optional<std::int32_t>>("hv_flt_sigabort_interval");
  v.hv_flt_sigabort_restarts = row.get<std::optional<std::int32_t>>("hv_flt_sigabort_restarts");
  v.uefi = row.get<std::optional<std::string>>("uefi");
}

// For the v4 and internal forms only. Their inner joins on boot media and guest customization
// guarantee a matched row, so both ids can be read as plain integers; in the detail form the outer
// joins may leave them NULL.
void read_common(const Row& row, VmGetV4Row& v) {
  read_shared(row, v);
  v.boot_media_id = row.get<std::int32_t>("boot_media_id");
  v.gc_id = row.get<std::int32_t>("gc_id");
  v.gc_name = row.get<std::string>("gc_name");
}

}  // namespace

VmGetV4Row VmGetV4Row::from_row(const Row& row) {
  VmGetV4Row v;
  read_common(row, v);
  v.nvme = row.get<bool>("nvme");
  return v;
}

// Leaves boot_media_id, gc_id and gc_name inside d.v4 at their defaults (0, 0 and ""), and stores
// the real, possibly absent values beside it. Code that uses d.v4 on its own must not take those
// defaults for stored data.
VmGetDetailRow VmGetDetailRow::from_row(const Row& row) {
  VmGetDetailRow d;
  read_shared(row, d.v4);
  d.v4.nvme = row.get<bool>("nvme");
  d.boot_media_id = row.get<std::optional<std::int32_t>>("boot_media_id");
  d.gc_id = row.get<std::optional<std::int32_t>>("gc_id");
  d.gc_name = row.get<std::optional<std::string>>("gc_name");
  return d;
}

VmGetV4InternalRow VmGetV4InternalRow::from_row(const Row& row) {
  VmGetV4InternalRow v;
  // Fills the inherited v4 part through a base reference; the columns below exist only in the
  // internal select.
  read_common(row, v);
  v.vnc_host = row.get<std::optional<std::string>>("vnc_host");
  v.ncp_port = row.get<std::optional<std::int32_t>>("ncp_port");
  v.disk_sequencer = row.get<std::optional<std::int32_t>>("disk_sequencer");
  v.balloon_slot = row.get<std::optional<std::int32_t>>("balloon_slot");
  // The guest column is cast to text in SQL and handed on unparsed.
  v.guest_json = row.get<std::optional<std::string>>("guest_json");
  v.nvmf_inet = row.get<std::optional<std::string>>("nvmf_inet");
  v.os_name = row.get<std::optional<std::string>>("os_name");
  v.extra_opts = row.get<std::optional<std::string>>("extra_opts");
  v.boot_media_src = row.get<std::optional<std::string>>("boot_media_src");
  v.sockets = row.get<std::optional<std::int32_t>>("sockets");
  v.cores = row.get<std::optional<std::int32_t>>("cores");
  v.threads = row.get<std::optional<std::int32_t>>("threads");
  v.net_link_pattern = row.get<std::optional<std::string>>("net_link_pattern");
  v.zero_based_link = row.get<std::optional<bool>>("zero_based_link");
  v.nvme = row.get<bool>("nvme");
  return v;
}

std::string build_vm_get_v4_sql(bool unrestricted) { return build(kVmGetV4Select, unrestricted); }

std::string build_vm_get_detail_sql(bool unrestricted) { return build(kVmGetDetailSelect, unrestricted); }

std::string build_vm_get_v4_internal_sql(bool unrestricted) { return build(kVmGetV4InternalSelect, unrestricted); }

// Three outcomes are kept apart: a database error, an empty optional when no row matched, and the
// row. An empty result doesn't prove that the VM is missing, since an absent joined row or a
// missing grant hides it too.
Result<std::optional<VmGetV4Row>, DbError> fetch_vm_get_v4(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                           bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmGetV4Row>, DbError> {
    auto rows = tx.query(build_vm_get_v4_sql(unrestricted), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // from_row returns a plain struct with no error to check, so its reads stay inside the lambda
    // given to decoding(). The other two fetches are laid out the same way.
    return VmGetV4Row::from_row(*row);
  });
}

// Because the other tables are outer-joined, an empty result here means that the VM row doesn't
// exist or that the grants don't cover it, never that its pool, profile or status is missing.
Result<std::optional<VmGetDetailRow>, DbError> fetch_vm_get_detail(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                   bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmGetDetailRow>, DbError> {
    auto rows = tx.query(build_vm_get_detail_sql(unrestricted), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmGetDetailRow::from_row(*row);
  });
}

// Uses the same inner joins as the v4 form, so a VM can be found by fetch_vm_get_detail and still
// be absent here, for instance when it has no nvmf_console_port row.
Result<std::optional<VmGetV4InternalRow>, DbError> fetch_vm_get_v4_internal(Tx& tx, std::int32_t user_id,
                                                                            VmId vm_id, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmGetV4InternalRow>, DbError> {
    auto rows = tx.query(build_vm_get_v4_internal_sql(unrestricted), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmGetV4InternalRow::from_row(*row);
  });
}

}  // namespace ndd::db::entities::vm
