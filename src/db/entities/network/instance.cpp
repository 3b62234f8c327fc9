#include "db/entities/network/instance.hpp"

#include "db/entities/network/entity.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::network {

using decode::optional;
using decode::required;

Result<std::optional<std::optional<std::int32_t>>, DbError> get_network_instance(Tx& tx, std::int32_t network_id) {
  auto row = find_by_key<NetworkNetworkInstanceRow>(tx, {network_id});
  if (!row) return unexpected(row.error());
  if (!*row) return std::nullopt;
  return std::optional<std::optional<std::int32_t>>((*row)->creator);
}

Result<bool, DbError> find_vdc_assignment_for_vdcs(Tx& tx, std::int32_t network_id,
                                                   const std::vector<std::int32_t>& vdc_ids,
                                                   std::optional<std::int32_t> user_id) {
  if (!vdc_ids.empty()) {
    auto found = find_one<NetworkVdcAssignmentRow>(
        tx, {Condition::eq("network_id", network_id), Condition::in("vdc_id", vdc_ids)});
    if (!found) return unexpected(found.error());
    if (*found) return true;
  }
  if (!user_id) return false;
  auto creator = get_network_instance(tx, network_id);
  if (!creator) return unexpected(creator.error());
  return *creator && **creator && ***creator == *user_id;
}

Result<std::uint64_t, DbError> touch_network_instance(Tx& tx, std::int32_t network_id) {
  return update_many<NetworkNetworkInstanceRow>(
      tx, {Assignment::value("modified", format_timestamptz(utc_now()))}, {Condition::eq("id", network_id)});
}

Result<NetworkVdcAssignmentRow, DbError> insert_vdc_assignment(Tx& tx, std::int32_t network_id, std::int32_t vdc_id) {
  // addr_limit is written as NULL on purpose: a new assignment has no limit, whatever the default.
  return insert_returning<NetworkVdcAssignmentRow>(
      tx, {Assignment::value("network_id", network_id), Assignment::value("vdc_id", vdc_id),
           Assignment::value("addr_limit", std::nullopt)});
}

NetBootstrapRow NetBootstrapRow::from_query_result(const Row& row) {
  NetBootstrapRow r;
  r.id = required<std::int32_t>(row, "id");
  r.network_type_id = optional<std::int32_t>(row, "network_type_id");
  r.vxlan_if = optional<std::string>(row, "vxlan_if");
  r.vxlan_inet = optional<std::string>(row, "vxlan_inet");
  r.vxlan_port = optional<std::int32_t>(row, "vxlan_port");
  r.vxlan_multicast_addr = optional<std::string>(row, "vxlan_multicast_addr");
  r.vlan_if = optional<std::string>(row, "vlan_if");
  r.vlan_id = optional<std::int32_t>(row, "vlan_id");
  r.qinq_id = optional<std::int32_t>(row, "qinq_id");
  r.mtu = optional<std::int32_t>(row, "mtu");
  r.backend = optional<std::int32_t>(row, "backend");
  return r;
}

constexpr std::string_view kSelectNetBootstrap =
    "SELECT i.id, i.network_type_id, n.vxlan_if, host(n.vxlan_inet) AS vxlan_inet, "
    "NULLIF(9009, SIGN(i.vlan_id) * 9009)::int AS vxlan_port, "
    "host(i.vxlan_multicast_addr) AS vxlan_multicast_addr, n.vlan_if, i.vlan_id, i.qinq_id, i.mtu, i.backend "
    "FROM network.network_instance i "
    "INNER JOIN network.network_type t ON t.id = i.network_type_id "
    "INNER JOIN node.node n ON n.hostname = $1 "
    "ORDER BY 1";

Result<std::vector<NetBootstrapRow>, DbError> fetch_net_bootstrap(Tx& tx, std::string_view hostname) {
  auto rows = tx.query(kSelectNetBootstrap, hostname);
  if (!rows) return unexpected(rows.error());
  return detail::decode_rows<NetBootstrapRow>(*rows);
}

}  // namespace ndd::db::entities::network
