/*
 * Reads and updates network instances and their vDC assignments, and collects the network settings
 * a node needs by host name. Single-table work goes through the generic entity operations, while
 * the bootstrap list uses its own join. The access check combines two sources: an assignment to
 * one of the given vDCs, or else the network's creator.
 */
#include "db/entities/network/instance.hpp"

#include "db/entities/network/entity.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::network {

// The two optional layers differ: an empty outer one means no such network, an empty inner one a
// network whose creator is NULL. The explicit wrapping on return keeps these cases apart.
Result<std::optional<std::optional<std::int32_t>>, DbError> get_network_instance(Tx& tx, std::int32_t network_id) {
  auto row = find_by_key<NetworkNetworkInstanceRow>(tx, {network_id});
  if (!row) return unexpected(row.error());
  if (!*row) return std::nullopt;
  return std::optional<std::optional<std::int32_t>>((*row)->creator);
}

Result<bool, DbError> find_vdc_assignment_for_vdcs(Tx& tx, std::int32_t network_id,
                                                   const std::vector<std::int32_t>& vdc_ids,
                                                   std::optional<std::int32_t> user_id) {
  // An empty list cannot match an assignment, so the query is skipped and the creator alone
  // decides.
  if (!vdc_ids.empty()) {
    auto found = find_one<NetworkVdcAssignmentRow>(
        tx, {Condition::eq("network_id", network_id), Condition::in("vdc_id", vdc_ids)});
    if (!found) return unexpected(found.error());
    if (*found) return true;
  }
  if (!user_id) return false;
  auto creator = get_network_instance(tx, network_id);
  if (!creator) return unexpected(creator.error());
  // The dereferences go through the result, the network's existence and its creator in turn. A
  // missing network or a NULL creator gives false, not an error.
  return *creator && **creator && ***creator == *user_id;
}

// The time comes from utc_now() in this process, not from the database's now(). A result of 0
// means no network has this id.
Result<std::uint64_t, DbError> touch_network_instance(Tx& tx, std::int32_t network_id) {
  return update_many<NetworkNetworkInstanceRow>(
      tx, {Assignment::value("modified", format_timestamptz(utc_now()))}, {Condition::eq("id", network_id)});
}

// An absent name is written as NULL and so clears the stored one; it does not leave the name as it
// was.
Result<std::uint64_t, DbError> rename_network_instance(Tx& tx, std::int32_t network_id,
                                                       const std::optional<std::string>& name) {
  return update_many<NetworkNetworkInstanceRow>(
      tx, {Assignment::value("name", name ? Param(*name) : Param(std::nullopt)), Assignment::value("modified", format_timestamptz(utc_now()))},
      {Condition::eq("id", network_id)});
}

Result<NetworkVdcAssignmentRow, DbError> insert_vdc_assignment(Tx& tx, std::int32_t network_id, std::int32_t vdc_id) {
  // addr_limit is written as NULL on purpose: a new assignment has no limit, whatever the default.
  return insert_returning<NetworkVdcAssignmentRow>(
      tx, {Assignment::value("network_id", network_id), Assignment::value("vdc_id", vdc_id),
           Assignment::value("addr_limit", std::nullopt)});
}

Result<NetBootstrapRow, DbError> NetBootstrapRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NetBootstrapRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.network_type_id = field<std::optional<std::int32_t>>(row, p, "network_type_id");
    r.vxlan_if = field<std::optional<std::string>>(row, p, "vxlan_if");
    r.vxlan_inet = field<std::optional<std::string>>(row, p, "vxlan_inet");
    r.vxlan_port = field<std::optional<std::int32_t>>(row, p, "vxlan_port");
    r.vxlan_multicast_addr = field<std::optional<std::string>>(row, p, "vxlan_multicast_addr");
    r.vlan_if = field<std::optional<std::string>>(row, p, "vlan_if");
    r.vlan_id = field<std::optional<std::int32_t>>(row, p, "vlan_id");
    r.qinq_id = field<std::optional<std::int32_t>>(row, p, "qinq_id");
    r.mtu = field<std::optional<std::int32_t>>(row, p, "mtu");
    r.backend = field<std::optional<std::int32_t>>(row, p, "backend");
    return r;
  });
}

// vxlan_port is NULL for a positive vlan_id and 9009 otherwise: vlan_id 100 gives NULLIF(9009,
// 9009), while 0 gives NULLIF(9009, 0) and NULL gives NULLIF(9009, NULL). The join on network_type
// drops networks without a type. The node join does not depend on the network, so the matching
// node's interface values repeat on every row, and an unknown host name yields no rows. host()
// strips the prefix length from the addresses.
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
  return decode_all<NetBootstrapRow>(*rows);
}

}  // namespace ndd::db::entities::network
