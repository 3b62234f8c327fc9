// The network list as net-list reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// One network as net-list shows it; every column but the id may be NULL.
struct NetListRow {
  std::int32_t id = 0;
  std::optional<std::int32_t> network_type_id;
  std::optional<std::string> name, net_cidr, net_cidr_v6;
  std::optional<std::int32_t> vlan_id, qinq_id, mtu, creator, backend;
  std::optional<std::string> vxlan_multicast_addr, gw, gw_v6;
  std::optional<std::int32_t> vxlan_port;
  std::optional<bool> ext_managed_ippool, gi_object;
  std::optional<std::int64_t> modified;  // seconds since the epoch
};

// The networks by id: every one without a tenant list; otherwise those assigned to one of
// `vdc_ids`, or made by `creator`, or either; none for an empty list without creator.
Result<std::vector<NetListRow>, DbError> list_networks(Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_ids,
                                                        std::optional<std::int32_t> creator);

}  // namespace ndd::db::entities::network
