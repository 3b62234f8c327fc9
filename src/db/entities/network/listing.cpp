#include "db/entities/network/listing.hpp"

#include <fmt/format.h>

#include "db/tx.hpp"

namespace ndd::db::entities::network {

constexpr std::string_view kSelectNetList =
    "SELECT i.id, i.network_type_id, i.name, i.net_cidr::text AS net_cidr, i.net_cidr_v6::text AS net_cidr_v6, "
    "i.vlan_id, i.qinq_id, i.mtu, i.creator, i.backend, host(i.vxlan_multicast_addr) AS vxlan_multicast_addr, "
    "host(i.default_gw) AS gw, host(i.default_gw_v6) AS gw_v6, "
    "NULLIF(9009, SIGN(i.vlan_id) * 9009)::integer AS vxlan_port, i.ext_managed_ippool, i.gi_object, "
    "EXTRACT(EPOCH FROM i.modified)::bigint AS modified FROM network.network_instance i";

Result<std::vector<NetListRow>, DbError> list_networks(Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_ids,
                                                        std::optional<std::int32_t> creator) {
  std::string sql(kSelectNetList);
  std::vector<Param> params;
  if (vdc_ids) {
    constexpr std::string_view kTenant =
        "EXISTS (SELECT 1 FROM network.vdc_assignment ca WHERE ca.network_id = i.id AND ca.vdc_id = ANY($1::integer[]))";
    const bool some = !vdc_ids->empty();
    if (some) params.emplace_back(*vdc_ids);
    if (creator) params.emplace_back(*creator);
    if (some && !creator) sql += fmt::format("\nWHERE {}", kTenant);
    else if (!some && creator) sql += "\nWHERE i.creator = $1";
    else if (some && creator) sql += fmt::format("\nWHERE ({} OR i.creator = $2)", kTenant);
    else sql += "\nWHERE false";
  }
  sql += "\nORDER BY 1";
  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  std::vector<NetListRow> out;
  out.reserve(rows->size());
  try {
    for (const auto& row : *rows) {
      NetListRow r;
      r.id = row.get<std::int32_t>("id");
      r.network_type_id = row.get<std::optional<std::int32_t>>("network_type_id");
      r.name = row.get<std::optional<std::string>>("name");
      r.net_cidr = row.get<std::optional<std::string>>("net_cidr");
      r.net_cidr_v6 = row.get<std::optional<std::string>>("net_cidr_v6");
      r.vlan_id = row.get<std::optional<std::int32_t>>("vlan_id");
      r.qinq_id = row.get<std::optional<std::int32_t>>("qinq_id");
      r.mtu = row.get<std::optional<std::int32_t>>("mtu");
      r.creator = row.get<std::optional<std::int32_t>>("creator");
      r.backend = row.get<std::optional<std::int32_t>>("backend");
      r.vxlan_multicast_addr = row.get<std::optional<std::string>>("vxlan_multicast_addr");
      r.gw = row.get<std::optional<std::string>>("gw");
      r.gw_v6 = row.get<std::optional<std::string>>("gw_v6");
      r.vxlan_port = row.get<std::optional<std::int32_t>>("vxlan_port");
      r.ext_managed_ippool = row.get<std::optional<bool>>("ext_managed_ippool");
      r.gi_object = row.get<std::optional<bool>>("gi_object");
      r.modified = row.get<std::optional<std::int64_t>>("modified");
      out.push_back(std::move(r));
    }
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

}  // namespace ndd::db::entities::network
