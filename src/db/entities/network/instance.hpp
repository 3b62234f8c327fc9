// Network instance and vDC assignment operations: the scope checks of the network and vDC
// methods, recording an assignment, marking a network changed, and the network agent's
// bootstrap read. Each runs on the handle its caller passes and returns the database error
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/network/models.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// None when no network has this id; otherwise the network's `creator` (itself none when NULL).
Result<std::optional<std::optional<std::int32_t>>, DbError> get_network_instance(Tx& tx, std::int32_t network_id);

// Whether the caller may act on the network: it is assigned to one of `vdc_ids`, or `user_id`
// created it. No statement at all without vDC ids and user id.
Result<bool, DbError> find_vdc_assignment_for_vdcs(Tx& tx, std::int32_t network_id,
                                                   const std::vector<std::int32_t>& vdc_ids,
                                                   std::optional<std::int32_t> user_id);

// Sets the network's `modified` to the dispatcher's UTC time; the rows changed (0 or 1).
Result<std::uint64_t, DbError> touch_network_instance(Tx& tx, std::int32_t network_id);

// Sets the network's name (none: NULL) and `modified`; the rows changed (0 or 1).
Result<std::uint64_t, DbError> rename_network_instance(Tx& tx, std::int32_t network_id,
                                                       const std::optional<std::string>& name);

// Assigns the network to the vDC without an address limit; an existing pair is the key violation.
Result<NetworkVdcAssignmentRow, DbError> insert_vdc_assignment(Tx& tx, std::int32_t network_id, std::int32_t vdc_id);

// One network a node's network agent must configure.
struct NetBootstrapRow {
  std::int32_t id = 0;
  std::optional<std::int32_t> network_type_id;
  std::optional<std::string> vxlan_if;
  std::optional<std::string> vxlan_inet;  // without prefix length
  std::optional<std::int32_t> vxlan_port;  // 9009 unless the network has a positive VLAN tag
  std::optional<std::string> vxlan_multicast_addr;
  std::optional<std::string> vlan_if;
  std::optional<std::int32_t> vlan_id;
  std::optional<std::int32_t> qinq_id;
  std::optional<std::int32_t> mtu;
  std::optional<std::int32_t> backend;

  static Result<NetBootstrapRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every typed network paired with the node of that host name, in ascending network id; empty
// for a host name no node has.
Result<std::vector<NetBootstrapRow>, DbError> fetch_net_bootstrap(Tx& tx, std::string_view hostname);

}  // namespace ndd::db::entities::network
