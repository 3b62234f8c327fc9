#include "db/entities/edge/ports.hpp"

#include <string>

namespace ndd::db::entities::edge {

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
Result<std::vector<T>, DbError> read_all(const Result<Rows, DbError>& rows) {
  if (!rows) return unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  try {
    for (const Row& row : *rows) out.push_back(T::decode(row));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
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

EdgePortRow EdgePortRow::decode(const Row& row, std::string_view p) {
  EdgePortRow r;
  r.edge_id = row.get<std::string>(col(p, "edge_id"));
  r.modified = opt<std::int64_t>(row, col(p, "modified"));
  r.network_id = row.get<std::int32_t>(col(p, "network_id"));
  r.port_id = row.get<std::int32_t>(col(p, "port_id"));
  r.slot = row.get<std::int32_t>(col(p, "slot"));
  r.address = opt<std::string>(row, col(p, "address"));
  r.port_mac = opt<std::string>(row, col(p, "port_mac"));
  r.ip_guard = opt<bool>(row, col(p, "ip_guard"));
  r.ratelimit_mbits = opt<std::int32_t>(row, col(p, "ratelimit_mbits"));
  r.oper_status = row.get<std::int32_t>(col(p, "oper_status"));
  r.oper_progress = opt<std::int16_t>(row, col(p, "oper_progress"));
  r.oper_ts = opt<std::int64_t>(row, col(p, "oper_ts"));
  r.deploy_ts = opt<std::int64_t>(row, col(p, "deploy_ts"));
  r.vdc_id = opt<std::int32_t>(row, col(p, "vdc_id"));
  r.owner = row.get<std::int32_t>(col(p, "owner"));
  r.base_version = row.get<std::int32_t>(col(p, "base_version"));
  r.ctrl_version = row.get<std::int32_t>(col(p, "ctrl_version"));
  r.vm_id = row.get<std::int32_t>(col(p, "vm_id"));
  r.gi_object = opt<bool>(row, col(p, "gi_object"));
  r.address_v6 = opt<std::string>(row, col(p, "address_v6"));
  return r;
}

EdgeListRow EdgeListRow::decode(const Row& row, std::string_view p) {
  EdgeListRow r;
  r.edge_id = row.get<std::string>(col(p, "edge_id"));
  r.modified = opt<std::int64_t>(row, col(p, "modified"));
  r.network_id = opt<std::int32_t>(row, col(p, "network_id"));
  r.port_id = opt<std::int32_t>(row, col(p, "port_id"));
  r.slot = opt<std::int32_t>(row, col(p, "slot"));
  r.address = opt<std::string>(row, col(p, "address"));
  r.ratelimit_mbits = opt<std::int32_t>(row, col(p, "ratelimit_mbits"));
  r.oper_status = row.get<std::int32_t>(col(p, "oper_status"));
  r.oper_progress = opt<std::int16_t>(row, col(p, "oper_progress"));
  r.oper_ts = opt<std::int64_t>(row, col(p, "oper_ts"));
  r.deploy_ts = opt<std::int64_t>(row, col(p, "deploy_ts"));
  r.vdc_id = opt<std::int32_t>(row, col(p, "vdc_id"));
  r.base_version = row.get<std::int32_t>(col(p, "base_version"));
  r.ctrl_version = row.get<std::int32_t>(col(p, "ctrl_version"));
  r.owner = opt<std::int32_t>(row, col(p, "owner"));
  r.vm_id = opt<std::int32_t>(row, col(p, "vm_id"));
  r.gi_object = opt<bool>(row, col(p, "gi_object"));
  return r;
}

EdgeOwnerRow EdgeOwnerRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int32_t>(col(p, "vm_id")), row.get<std::int32_t>(col(p, "owner")),
          opt<std::int32_t>(row, col(p, "vdc_id"))};
}

EdgeVmOwnerRow EdgeVmOwnerRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int32_t>(col(p, "vm_id")),
          opt<std::int32_t>(row, col(p, "vdc_id")),
          row.get<std::int32_t>(col(p, "owner"))};
}

// Epoch seconds as bigint, so that time stamps from 2038 on still read.
constexpr std::string_view kFetchEdgePorts =
    "SELECT e.id::text AS edge_id, extract(epoch FROM e.modified)::bigint AS modified, "
    "n.id AS network_id, vpa.port_id, vpa.slot, "
    "max(CASE WHEN family(ipa.address) = 4 THEN host(ipa.address) END) AS address, "
    "p.port_mac::text, p.ip_guard, p.ratelimit_mbits, sm.status_id AS oper_status, "
    "sm.progress AS oper_progress, extract(epoch FROM sm.ts)::bigint AS oper_ts, "
    "extract(epoch FROM e.deploy_ts)::bigint AS deploy_ts, e.vdc_id, e.owner, e.base_version, "
    "e.ctrl_version, m.id AS vm_id, e.gi_object, "
    "string_agg(CASE WHEN family(ipa.address) = 6 THEN host(ipa.address) END, ',' "
    "ORDER BY host(ipa.address)) AS address_v6 "
    "FROM network.an_edge e "
    "JOIN vm.machine m ON e.vm_id = m.id "
    "JOIN vm.status_map sm ON m.id = sm.vm_id "
    "JOIN vm.vale_port_assignment vpa ON vpa.machine_id = m.id "
    "JOIN network.vale_port p ON vpa.port_id = p.id "
    "JOIN network.network_instance n ON p.network_id = n.id "
    "LEFT JOIN network.ippool_port_allocations ipa ON ipa.port = p.id "
    "WHERE vpa.slot != 9 AND e.id = $1::uuid "
    "GROUP BY e.id, e.modified, n.id, vpa.port_id, vpa.slot, p.port_mac, p.ip_guard, "
    "p.ratelimit_mbits, sm.status_id, sm.progress, sm.ts, e.deploy_ts, e.vdc_id, e.owner, "
    "e.base_version, e.ctrl_version, m.id, e.gi_object "
    "ORDER BY 1, 5";

Result<std::vector<EdgePortRow>, DbError> fetch_edge_ports(Tx& tx, std::string_view edge_id) {
  return read_all<EdgePortRow>(tx.query(kFetchEdgePorts, edge_id));
}

constexpr std::string_view kFetchEdgeList =
    "SELECT e.id::text AS edge_id, extract(epoch FROM e.modified)::bigint AS modified, "
    "n.id AS network_id, vpa.port_id, vpa.slot - 4 AS slot, host(ipa.address) AS address, "
    "p.ratelimit_mbits, sm.status_id AS oper_status, sm.progress AS oper_progress, "
    "extract(epoch FROM sm.ts)::bigint AS oper_ts, "
    "extract(epoch FROM e.deploy_ts)::bigint AS deploy_ts, e.vdc_id, e.base_version, "
    "e.ctrl_version, e.owner, m.id AS vm_id, e.gi_object "
    "FROM network.an_edge e "
    "JOIN vm.machine m ON e.vm_id = m.id "
    "JOIN vm.status_map sm ON m.id = sm.vm_id "
    "LEFT JOIN vm.vale_port_assignment vpa ON vpa.machine_id = m.id AND vpa.slot < 9 "
    "LEFT JOIN network.vale_port p ON vpa.port_id = p.id "
    "LEFT JOIN network.network_instance n ON p.network_id = n.id "
    "LEFT JOIN network.ippool_port_allocations ipa ON ipa.port = p.id";

Result<std::vector<EdgeListRow>, DbError> fetch_edge_list(Tx& tx) {
  return read_all<EdgeListRow>(tx.query(kFetchEdgeList));
}

constexpr std::string_view kFetchEdgeOwner =
    "SELECT vm_id, owner, vdc_id FROM network.an_edge WHERE id = $1::uuid";

Result<std::optional<EdgeOwnerRow>, DbError> fetch_edge_owner(Tx& tx, std::string_view edge_id) {
  return read_one<EdgeOwnerRow>(tx.query(kFetchEdgeOwner, edge_id));
}

constexpr std::string_view kFetchEdgeVmOwner =
    "SELECT m.id AS vm_id, e.vdc_id, e.owner FROM vm.machine m, network.an_edge e "
    "WHERE m.id = e.vm_id AND e.id = $1::uuid";

Result<std::optional<EdgeVmOwnerRow>, DbError> fetch_edge_vm_owner(Tx& tx,
                                                                   std::string_view edge_id) {
  return read_one<EdgeVmOwnerRow>(tx.query(kFetchEdgeVmOwner, edge_id));
}

}  // namespace ndd::db::entities::edge
