/*
 * Lists edges with their ports and addresses, narrowed to what the filter lets a caller see. One
 * shared select gets one of four endings, chosen by the filter, and its rows go through
 * EdgeListRow::decode, so its column names have to match those read there.
 */
#include "db/entities/edge/edge_list.hpp"

#include <string>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::edge {

namespace {

// Epoch seconds as bigint, so that time stamps from 2038 on still read.
constexpr std::string_view kEdgeListSelect =
    "SELECT e.id::text AS edge_id, extract(epoch FROM e.modified)::bigint AS modified, n.id AS network_id, "
    "vpa.port_id, vpa.slot - 4 AS slot, host(ipa.address) AS address, p.ratelimit_mbits, "
    "sm.status_id AS oper_status, sm.progress AS oper_progress, extract(epoch FROM sm.ts)::bigint AS oper_ts, "
    "extract(epoch FROM e.deploy_ts)::bigint AS deploy_ts, e.vdc_id, e.base_version, e.ctrl_version, e.owner, "
    "m.id AS vm_id, e.gi_object "
    "FROM network.an_edge e "
    "JOIN vm.machine m ON e.vm_id = m.id "
    "JOIN vm.status_map sm ON m.id = sm.vm_id "
    "LEFT JOIN vm.vale_port_assignment vpa ON vpa.machine_id = m.id AND vpa.slot < 9 "
    "LEFT JOIN network.vale_port p ON vpa.port_id = p.id "
    "LEFT JOIN network.network_instance n ON p.network_id = n.id "
    "LEFT JOIN network.ippool_port_allocations ipa ON ipa.port = p.id";

// The tail goes on its own line because the select ends in "p.id" without a trailing space.
std::string edge_list_statement(std::string_view tail) { return std::string(kEdgeListSelect) + "\n" + std::string(tail); }

}  // namespace

Result<std::vector<EdgeListRow>, DbError> fetch_edge_list(Tx& tx, const EdgeListFilter& filter) {
  // ORDER BY 1, 5 goes by position, edge_id as text and then the shifted slot, so moving columns
  // in the select changes the order.
  static const std::string kAll = edge_list_statement("ORDER BY 1, 5");
  static const std::string kByVdc = edge_list_statement("WHERE e.vdc_id = ANY($1)\nORDER BY 1, 5");
  static const std::string kByOwner = edge_list_statement("WHERE e.owner = $1\nORDER BY 1, 5");
  static const std::string kByVdcOrOwner = edge_list_statement("WHERE (e.vdc_id = ANY($1) OR e.owner = $2)\nORDER BY 1, 5");
  if (filter.all) return read_all<EdgeListRow>(tx, kAll);
  // With no owner and no vDCs this matches nothing, since = ANY of an empty array is false.
  if (!filter.owner) return read_all<EdgeListRow>(tx, kByVdc, filter.vdc_ids);
  if (filter.vdc_ids.empty()) return read_all<EdgeListRow>(tx, kByOwner, *filter.owner);
  return read_all<EdgeListRow>(tx, kByVdcOrOwner, filter.vdc_ids, *filter.owner);
}

}  // namespace ndd::db::entities::edge
