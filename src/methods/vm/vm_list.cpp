/*
 * Answers vm-list with one SQL statement whose text depends on how far the caller's grants reach.
 * vm_list() first settles privileges and granted vDCs, and returns an empty reply without touching
 * the database when nothing can match. Otherwise build_vm_list_sql() joins the SQL pieces and
 * their bound values, fetch_vm_list() runs them and decodes the rows, and vm_list_entry() turns a
 * row into JSON. The column aliases in the SQL, the names in VmListRow::decode() and the keys of
 * the entry must be kept in step.
 */
#include "methods/vm/vm_list.hpp"

#include <algorithm>
#include <string_view>

#include "auth/grants.hpp"
#include "db/entities/common.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_list";

// Storage totals and first-NIC addresses come from the common table expressions, so one
// statement answers the whole list. Epoch seconds are bigint, so that times from 2038 on read.
constexpr std::string_view kHead = R"(WITH vm_storage AS (
  SELECT m.id AS vm_id, SUM(ds.volsize) AS storage_provisioned
    FROM vm.machine m, vm.disk_assignment da, storage.dataset ds
   WHERE m.id = da.machine_id AND da.disk_guid = ds.guid
   GROUP BY m.id
), vm_first_net_slot AS (
  SELECT m.id AS vm_id, MIN(vpa.slot) AS slot
    FROM vm.machine m LEFT JOIN vm.vale_port_assignment vpa ON vpa.machine_id = m.id
   GROUP BY m.id
), vm_first_nic AS (
  SELECT fs.vm_id,
         max(CASE WHEN family(ipa.address) = 4 THEN host(ipa.address) END) AS address,
         string_agg(CASE WHEN family(ipa.address) = 6 THEN host(ipa.address) END, ',' ORDER BY host(ipa.address))
           AS address_v6
    FROM vm_first_net_slot fs
    JOIN vm.vale_port_assignment vpa ON vpa.machine_id = fs.vm_id AND vpa.slot = fs.slot
    JOIN network.vale_port vp ON vp.id = vpa.port_id
    LEFT JOIN network.ippool_port_allocations ipa ON ipa.port = vp.id
   GROUP BY fs.vm_id
)
SELECT m.vdc AS vdc_id, m.id AS vm_id, m.name AS vm_name,
       COALESCE(sm.status_id, 0) AS vm_status,
       m.status AS admin_status,
       COALESCE(sm.status_id, 0) AS oper_status,
       COALESCE(EXTRACT(EPOCH FROM sm.ts)::bigint, 0) AS oper_status_ts,
       m.os_type, m.os_profile, m.cpu_count, m.memory_count, m.hw_version, m.locked, m.create_completed, m.nvme,
       COALESCE(vs.storage_provisioned, 0)::bigint AS storage_provisioned,
       vfn.address, vfn.address_v6,
       m.pool::text AS pool,
       m.vcpu_class, m.service, m.gi_object,
       EXTRACT(EPOCH FROM m.modified)::bigint AS modified,
       ((EXTRACT(EPOCH FROM m.modified)) * 10)::bigint AS incarnation,
)";
// The select list ends in one of two variants, and both must yield the same two columns because
// decode() reads them in either case. Here the node is the first of last_node, rhost and the
// pool's current node that is not null. SIGN turns a positive rhost into 1, and a null rhost ends
// as 0.
constexpr std::string_view kNodeUnrestricted =
    "       COALESCE(m.last_node, m.rhost, p.current_node) AS current_node,\n"
    "       COALESCE(SIGN(m.rhost)::integer, 0) AS remotely_started\n";
// For a restricted caller the real node never leaves the database. Even if he holds the node
// privilege, his entries carry `node` null and `rstart` 0. The casts give the constants the
// integer type that decode() expects of these columns.
constexpr std::string_view kNodeRestricted =
    "       NULL::integer AS current_node,\n"
    "       0::integer AS remotely_started\n";
// Left joins keep a VM that has no disks, no address, no status row or no pool row; the COALESCE
// calls above then supply 0 for its totals and status. The storage and first-NIC expressions are
// grouped by VM, so joining them cannot multiply a VM's row.
constexpr std::string_view kFrom = R"(  FROM vm.machine m
  LEFT JOIN vm_first_nic vfn ON vfn.vm_id = m.id
  LEFT JOIN vm.status_map sm ON sm.vm_id = m.id
  LEFT JOIN storage.pool p ON m.pool = p.guid
  LEFT JOIN vm_storage vs ON vs.vm_id = m.id
)";
constexpr std::string_view kWhereVdc = "WHERE m.vdc = $1\n";
// Ends without a newline so that kAndVdc can follow on the same line; build_vm_list_sql() adds the
// newline before the ORDER BY.
constexpr std::string_view kWhereScoped =
    "WHERE EXISTS ( SELECT 1 FROM management.user_role_scope urs WHERE urs.user_id = $1 AND urs.value = m.vdc AND "
    "urs.attr_id = 1 )";
constexpr std::string_view kAndVdc = " AND m.vdc = $2";
// Sorts by position in the select list: 1 is vdc_id and 2 is vm_id. Moving those columns in kHead
// would change the order of the reply.
constexpr std::string_view kOrder = "ORDER BY 1, 2";

// Cuts the joined text at its commas and drops empty pieces: "a,,b" gives ["a","b"]. A VM without
// IPv6 addresses has no text at all and gets an empty array, not null. The last piece has no comma
// after it; substr() then takes the whole rest and the loop ends.
nlohmann::json split_addresses(const std::optional<std::string>& joined) {
  nlohmann::json out = nlohmann::json::array();
  if (!joined) return out;
  std::string_view rest = *joined;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    if (!piece.empty()) out.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// An absent vdc passes and means no filter; 0 or a negative number is refused before the method
// uses it.
std::optional<std::string> VmListParams::validate() const {
  if (vdc && *vdc < 1) return params::range_failure("vdc", 1, *vdc);
  return std::nullopt;
}

// Numbers reach the statement as bound values, never as text, and must be pushed in the order of
// their placeholders. Unrestricted with vdc 7 gives values {7}, for $1. Restricted with uid 42 and
// vdc 7 gives {42, 7}, because the scope test takes $1 and the vDC moves to $2. Unrestricted
// without a vDC adds no WHERE and no values.
VmListQuery build_vm_list_sql(bool unrestricted, std::int32_t uid, std::optional<std::int32_t> vdc) {
  VmListQuery q;
  q.sql.reserve(2048);
  q.sql += kHead;
  q.sql += unrestricted ? kNodeUnrestricted : kNodeRestricted;
  q.sql += kFrom;
  if (unrestricted) {
    if (vdc) {
      q.sql += kWhereVdc;
      q.values.push_back(*vdc);
    }
  } else {
    q.sql += kWhereScoped;
    q.values.push_back(uid);
    if (vdc) {
      q.sql += kAndVdc;
      q.values.push_back(*vdc);
    }
    q.sql += '\n';
  }
  q.sql += kOrder;
  return q;
}

// Reads the columns by alias, so their order in the SQL does not matter here, but a renamed alias
// breaks decoding. Columns that may be null are read as optional; the others count on the COALESCE
// calls or on the table never holding null.
Result<VmListRow, db::DbError> VmListRow::decode(const db::Row& row, std::string_view prefix) {
  using db::entities::field;
  using std::optional;
  return db::entities::decoding([&] {
    return VmListRow{
        .vdc_id = field<std::int32_t>(row, prefix, "vdc_id"),
        .vm_id = field<std::int32_t>(row, prefix, "vm_id"),
        .vm_name = field<std::string>(row, prefix, "vm_name"),
        .vm_status = field<std::int32_t>(row, prefix, "vm_status"),
        .admin_status = field<std::int32_t>(row, prefix, "admin_status"),
        .oper_status = field<std::int32_t>(row, prefix, "oper_status"),
        .oper_status_ts = field<std::int64_t>(row, prefix, "oper_status_ts"),
        .os_type = field<std::int32_t>(row, prefix, "os_type"),
        .os_profile = field<optional<std::string>>(row, prefix, "os_profile"),
        .cpu_count = field<std::int32_t>(row, prefix, "cpu_count"),
        .memory_count = field<std::int64_t>(row, prefix, "memory_count"),
        .hw_version = field<optional<std::int16_t>>(row, prefix, "hw_version"),
        .locked = field<optional<bool>>(row, prefix, "locked"),
        .create_completed = field<optional<bool>>(row, prefix, "create_completed"),
        .nvme = field<bool>(row, prefix, "nvme"),
        .storage_provisioned = field<std::int64_t>(row, prefix, "storage_provisioned"),
        .address = field<optional<std::string>>(row, prefix, "address"),
        .address_v6 = field<optional<std::string>>(row, prefix, "address_v6"),
        .pool = field<std::string>(row, prefix, "pool"),
        .vcpu_class = field<std::int32_t>(row, prefix, "vcpu_class"),
        .service = field<std::int32_t>(row, prefix, "service"),
        .gi_object = field<optional<bool>>(row, prefix, "gi_object"),
        .modified = field<std::int64_t>(row, prefix, "modified"),
        .incarnation = field<std::int64_t>(row, prefix, "incarnation"),
        .current_node = field<optional<std::int32_t>>(row, prefix, "current_node"),
        .remotely_started = field<std::int32_t>(row, prefix, "remotely_started"),
    };
  });
}

// Wraps the plain integers as database parameters in the same order, so that the first value stays
// $1.
Result<std::vector<VmListRow>, db::DbError> fetch_vm_list(db::Tx& tx, const VmListQuery& query) {
  std::vector<db::Param> values;
  values.reserve(query.values.size());
  for (std::int32_t v : query.values) values.emplace_back(v);
  return db::entities::read_all_params<VmListRow>(tx, query.sql, values);
}

// Nullable columns are written as null rather than left out, so entries keep the same keys; `node`
// and `rstart` are the exception and depend on `with_node`.
nlohmann::json vm_list_entry(const VmListRow& row, bool with_node, bool objective_form) {
  nlohmann::json e = nlohmann::json::object();
  e["vdc_id"] = row.vdc_id;
  e["vm_id"] = row.vm_id;
  e["vm_name"] = row.vm_name;
  e["vm_status"] = row.vm_status;
  e["admin_status"] = row.admin_status;
  e["oper_status"] = row.oper_status;
  e["oper_status_ts"] = row.oper_status_ts;
  e["os_type"] = row.os_type;
  e["os_profile"] = or_null(row.os_profile);
  e["cpu_count"] = row.cpu_count;
  e["memory_count"] = row.memory_count;
  e["hw_version"] = row.hw_version ? nlohmann::json(*row.hw_version)
                                   : (objective_form ? nlohmann::json(0) : nlohmann::json(nullptr));
  e["locked"] = or_null(row.locked);
  e["create_completed"] = or_null(row.create_completed);
  e["storage_provisioned"] = row.storage_provisioned;
  e["address"] = or_null(row.address);
  e["address_v6"] = split_addresses(row.address_v6);
  e["pool"] = row.pool;
  e["vcpu_class"] = row.vcpu_class;
  e["service"] = row.service;
  e["GI_object"] = or_null(row.gi_object);
  e["nvme"] = row.nvme;
  e["modified"] = row.modified;
  e["incarnation"] = row.incarnation;
  if (with_node) {
    e["node"] = or_null(row.current_node);
    e["rstart"] = row.remotely_started;
  }
  return e;
}

boost::asio::awaitable<frame::MethodResult> vm_list(frame::RouteContext& ctx, VmListParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "vm-list: uid={}", uid);
  const bool objective_form = params.objective.has_value();
  if (objective_form) NLOG_DEBUG(kLogTarget, "Using objective model");

  const auto& grants = ctx.grants;
  if (!grants.has_privilege(kVmListPrivilege) && !grants.has_privilege(kVmListNodePrivilege)) {
    co_return std::unexpected(error::DispatcherError(error::AccessDenied{}));
  }
  const bool with_node = grants.has_privilege(kVmListNodePrivilege);
  // Gives the empty reply the shape the caller asked for, {} or []. It also seeds the result
  // below, so a list without rows is never null.
  const auto empty = [&] { return objective_form ? nlohmann::json::object() : nlohmann::json::array(); };

  // A restricted caller sees the vDCs this method is granted for, not every scope row he holds.
  const auto granted = ndd::auth::granted_vdc_ids(grants);
  // No value in `granted` means unrestricted, while an empty list means restricted to nothing.
  // With {3, 7} granted, asking for vDC 5 gives an empty reply rather than an error. binary_search
  // needs the ids in ascending order.
  if (granted) {
    if (params.vdc && !std::binary_search(granted->begin(), granted->end(), *params.vdc)) co_return empty();
    if (!params.vdc && granted->empty()) co_return empty();
  }
  const bool unrestricted = !granted.has_value();
  VmListQuery query = build_vm_list_sql(unrestricted, uid, params.vdc);
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::ListDbError>, [&](db::Tx& tx) { return fetch_vm_list(tx, query); },
      frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json out = empty();
  for (const VmListRow& row : *rows) {
    // A restricted caller's rows are also limited to the granted vDCs: the statement's scope test
    // covers every vDC scope row of the user, whatever method it was granted for.
    if (granted && !std::binary_search(granted->begin(), granted->end(), row.vdc_id)) continue;
    if (objective_form) {
      // JSON objects sort their keys as text, so the query's order is lost in this form: "10"
      // comes before "9". The array form keeps the order by vDC and VM.
      out[std::to_string(row.vm_id)] = vm_list_entry(row, with_node, true);
    } else {
      out.push_back(vm_list_entry(row, with_node, false));
    }
  }
  co_return out;
}

const frame::RouteRow kVmListRoute = frame::route<&vm_list>("vm-list", kLogTarget);

}  // namespace ndd::methods::vm
