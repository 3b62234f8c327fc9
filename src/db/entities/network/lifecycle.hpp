// A network's creation and deletion as the network methods and the network agents' replies make
// them: the row with its address pool and reservations written in one transaction, the rows that
// hang on a network taken away with it (kept, so that a deletion the agents never heard of can be
// put back), and the node map the agents build a new network with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// The columns of a new network.network_instance row; inet values as text ("10.1.0.0/24").
struct NewNetwork {
  std::int32_t type = 0;
  std::optional<std::string> name;
  std::optional<std::string> net_cidr;
  std::optional<std::string> net_cidr_v6;
  std::optional<std::int32_t> vlan_id;
  std::optional<std::int32_t> qinq_id;
  std::int32_t mtu = 1500;
  std::int32_t creator = 0;
  std::int32_t backend = 2;
  std::optional<std::string> vxlan_multicast_addr;  // none: the column's default
  std::optional<std::string> default_gw;
  std::optional<std::string> default_gw_v6;
  bool ext_managed_ippool = false;
  bool gi_object = false;
};

// The user's gi_account flag; false when there is no such user.
Result<bool, DbError> user_gi_account(Tx& tx, std::int32_t uid);

// Inserts the row; the id the database gave it.
Result<std::int32_t, DbError> insert_network_instance(Tx& tx, const NewNetwork& network);

// Adds first..last to the network's IPv4 pool (network.fill_blockaddr); how many were new.
Result<std::int64_t, DbError> fill_pool(Tx& tx, std::int32_t network_id, const std::string& first,
                                        const std::string& last);
// Takes one address out of the network's IPv4 pool; the rows removed (0 or 1).
Result<std::uint64_t, DbError> remove_pool_address(Tx& tx, std::int32_t network_id, const std::string& address);
// Reserves one IPv6 address (a /128) of the network; the rows written.
Result<std::uint64_t, DbError> reserve_v6_address(Tx& tx, std::int32_t network_id, const std::string& address);

// One node.node row as the network agents are told of it.
struct NodeMapRow {
  std::optional<std::int32_t> id;  // none: the id could not be read
  std::optional<std::string> vxlan_if;
  std::optional<std::string> vxlan_inet;  // the bare address of a host network, else address/prefix
  std::optional<std::string> vlan_if;
  std::optional<std::string> hostname;
};
Result<std::vector<NodeMapRow>, DbError> fetch_node_map(Tx& tx);

// Deletes the network and what hangs on it: its assignment to `edges_vdc`, its VXLAN allocations,
// reserved IPv6 addresses and IPv4 pool, then the row. None when there was no such network (and
// nothing was deleted); otherwise every deleted row, for restore_network. A network other rows
// still refer to fails with the foreign key violation.
Result<std::optional<nlohmann::json>, DbError> delete_network(Tx& tx, std::int32_t network_id,
                                                              std::int32_t edges_vdc);
// Writes back the rows delete_network gave.
Result<void, DbError> restore_network(Tx& tx, const nlohmann::json& deleted);

// Deletes a network the agents refused to create, with all its assignments; whether a row went.
Result<bool, DbError> purge_network(Tx& tx, std::int32_t network_id);

}  // namespace ndd::db::entities::network
