/*
 * Reads the ports of one edge, the list of edges, and who owns an edge. Each fetch passes a fixed
 * statement to read_one or read_all, which call the matching decode with an empty prefix, so the
 * names read in a decoder must equal the statement's column names. EdgeListRow::decode also serves
 * the filtered list in edge_list.cpp, so a change to it affects both selects.
 */
#include "db/entities/edge/ports.hpp"

#include <string>

namespace ndd::db::entities::edge {

// A NULL in a required field fails the whole read with a Type error. An optional field also reads
// as absent when the result has no such column, so a misspelt name there goes unnoticed.
Result<EdgePortRow, DbError> EdgePortRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgePortRow r;
    r.edge_id = field<std::string>(row, p, "edge_id");
    // The cast to bigint rounds to the nearest second: a time stamp at 59.7 seconds reads as the
    // next full minute.
    r.modified = field<std::optional<std::int64_t>>(row, p, "modified");
    r.network_id = field<std::int32_t>(row, p, "network_id");
    r.port_id = field<std::int32_t>(row, p, "port_id");
    r.slot = field<std::int32_t>(row, p, "slot");
    r.address = field<std::optional<std::string>>(row, p, "address");
    // The select gives p.port_mac::text no alias; PostgreSQL names a cast column after the column
    // itself.
    r.port_mac = field<std::optional<std::string>>(row, p, "port_mac");
    r.ip_guard = field<std::optional<bool>>(row, p, "ip_guard");
    r.ratelimit_mbits = field<std::optional<std::int32_t>>(row, p, "ratelimit_mbits");
    r.oper_status = field<std::int32_t>(row, p, "oper_status");
    r.oper_progress = field<std::optional<std::int16_t>>(row, p, "oper_progress");
    r.oper_ts = field<std::optional<std::int64_t>>(row, p, "oper_ts");
    r.deploy_ts = field<std::optional<std::int64_t>>(row, p, "deploy_ts");
    r.vdc_id = field<std::optional<std::int32_t>>(row, p, "vdc_id");
    r.owner = field<std::int32_t>(row, p, "owner");
    r.base_version = field<std::int32_t>(row, p, "base_version");
    r.ctrl_version = field<std::int32_t>(row, p, "ctrl_version");
    r.vm_id = field<std::int32_t>(row, p, "vm_id");
    r.gi_object = field<std::optional<bool>>(row, p, "gi_object");
    // IPv6 addresses joined by commas in text order; string_agg skips the NULLs of IPv4 rows, and
    // absent means there are none.
    r.address_v6 = field<std::optional<std::string>>(row, p, "address_v6");
    return r;
  });
}

// Port, network and address columns come from left joins and are NULL for an edge without ports,
// so they must stay optional.
Result<EdgeListRow, DbError> EdgeListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeListRow r;
    r.edge_id = field<std::string>(row, p, "edge_id");
    r.modified = field<std::optional<std::int64_t>>(row, p, "modified");
    r.network_id = field<std::optional<std::int32_t>>(row, p, "network_id");
    r.port_id = field<std::optional<std::int32_t>>(row, p, "port_id");
    r.slot = field<std::optional<std::int32_t>>(row, p, "slot");
    r.address = field<std::optional<std::string>>(row, p, "address");
    // Absent either because the port has no limit or because there is no port; port_id tells the
    // two apart.
    r.ratelimit_mbits = field<std::optional<std::int32_t>>(row, p, "ratelimit_mbits");
    r.oper_status = field<std::int32_t>(row, p, "oper_status");
    r.oper_progress = field<std::optional<std::int16_t>>(row, p, "oper_progress");
    r.oper_ts = field<std::optional<std::int64_t>>(row, p, "oper_ts");
    r.deploy_ts = field<std::optional<std::int64_t>>(row, p, "deploy_ts");
    r.vdc_id = field<std::optional<std::int32_t>>(row, p, "vdc_id");
    r.base_version = field<std::int32_t>(row, p, "base_version");
    r.ctrl_version = field<std::int32_t>(row, p, "ctrl_version");
    r.owner = field<std::optional<std::int32_t>>(row, p, "owner");
    r.vm_id = field<std::optional<std::int32_t>>(row, p, "vm_id");
    r.gi_object = field<std::optional<bool>>(row, p, "gi_object");
    return r;
  });
}

Result<EdgeOwnerRow, DbError> EdgeOwnerRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Filled by position: vm_id and owner are read as the same type, so swapping them would still
    // compile.
    return EdgeOwnerRow{field<std::int32_t>(row, p, "vm_id"), field<std::int32_t>(row, p, "owner"),
                        field<std::optional<std::int32_t>>(row, p, "vdc_id")};
  });
}

Result<EdgeVmOwnerRow, DbError> EdgeVmOwnerRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return EdgeVmOwnerRow{field<std::int32_t>(row, p, "vm_id"), field<std::optional<std::int32_t>>(row, p, "vdc_id"),
                          field<std::int32_t>(row, p, "owner")};
  });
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

// Grouping gives one row per port, with the slot as stored; slot 9 is dropped but higher slots are
// kept. Because of the inner joins, an unknown edge, one without ports and one without a status
// row all give an empty vector.
Result<std::vector<EdgePortRow>, DbError> fetch_edge_ports(Tx& tx, std::string_view edge_id) {
  return read_all<EdgePortRow>(tx, kFetchEdgePorts, edge_id);
}

// The slot < 9 test sits in the join, not in a WHERE, so an edge without such ports still gets a
// row. A port with three addresses gives three rows, and stored slot 5 reads as 1.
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

// Without an ORDER BY the row order is up to the server; the overload that takes a filter sorts.
Result<std::vector<EdgeListRow>, DbError> fetch_edge_list(Tx& tx) {
  return read_all<EdgeListRow>(tx, kFetchEdgeList);
}

constexpr std::string_view kFetchEdgeOwner =
    "SELECT vm_id, owner, vdc_id FROM network.an_edge WHERE id = $1::uuid";

// Reads the edge's own row alone, so it does not depend on a vm.machine row; a NULL vm_id is a
// Type error.
Result<std::optional<EdgeOwnerRow>, DbError> fetch_edge_owner(Tx& tx, std::string_view edge_id) {
  return read_one<EdgeOwnerRow>(tx, kFetchEdgeOwner, edge_id);
}

constexpr std::string_view kFetchEdgeVmOwner =
    "SELECT m.id AS vm_id, e.vdc_id, e.owner FROM vm.machine m, network.an_edge e "
    "WHERE m.id = e.vm_id AND e.id = $1::uuid";

// The join needs a vm.machine row, so an edge without one comes back as nothing here.
Result<std::optional<EdgeVmOwnerRow>, DbError> fetch_edge_vm_owner(Tx& tx,
                                                                   std::string_view edge_id) {
  return read_one<EdgeVmOwnerRow>(tx, kFetchEdgeVmOwner, edge_id);
}

}  // namespace ndd::db::entities::edge
