// A network's address pools as the pool methods edit them: the IPv4 pool is the list of its
// ippool_blockaddr rows, the IPv6 pool its IPv6 CIDR minus its ippool_reserved_v6 rows.
// Addresses are host networks ("10.0.0.5/32", "fd00::5/128").
#pragma once

#include <cstdint>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// The CIDRs of a network, as stored, and its gateways' addresses without prefix length (each may
// be NULL).
struct NetworkCidrs {
  std::optional<std::string> net_cidr;
  std::optional<std::string> net_cidr_v6;
  std::optional<std::string> default_gw;
  std::optional<std::string> default_gw_v6;
};

// None when no network has this id.
Result<std::optional<NetworkCidrs>, DbError> get_network_cidrs(Tx& tx, std::int32_t network_id);

enum class PoolTable : std::uint8_t { Ipv4Pool, Ipv6Reserved };

// Inserts (network_id, address); a duplicate comes back as the unique index's violation.
Result<void, DbError> insert_pool_address(Tx& tx, PoolTable table, std::int32_t network_id, std::string_view address);

// Deletes (network_id, address); the rows deleted.
Result<std::uint64_t, DbError> delete_pool_address(Tx& tx, PoolTable table, std::int32_t network_id,
                                                   std::string_view address);

// Whether a port of the network holds the address.
Result<bool, DbError> pool_address_allocated(Tx& tx, std::int32_t network_id, std::string_view address);

// The network's addresses as texts: a host address bare ("10.0.0.5", "fd00::5"), any other value
// with its prefix length. The IPv4 pool and the reserved IPv6 addresses in address order; the
// addresses allocated to its ports in no order.
Result<std::vector<std::string>, DbError> load_pool_addresses(Tx& tx, std::int32_t network_id);
Result<std::vector<std::string>, DbError> load_reserved_v6_addresses(Tx& tx, std::int32_t network_id);
Result<std::vector<std::string>, DbError> load_port_allocations(Tx& tx, std::int32_t network_id);

// One address a VM's port holds: the VM's tenant, the VM, the network, the address as stored.
struct IppoolUsageRow {
  std::int32_t vdc_id = 0;
  std::int32_t vm_id = 0;
  std::int32_t network_id = 0;
  std::string address;
};

// Who asks: unrestricted (no scope condition), or the tenants and the network creator it may see.
struct IppoolUsageScope {
  bool unrestricted = false;
  std::vector<std::int32_t> vdc_ids;
  std::optional<std::int32_t> creator;
};

// The addresses allocated to ports of VMs, by network then address; `vdc_id` keeps one tenant's.
// A value that cannot be read is 0 (an id) or "" (the address).
Result<std::vector<IppoolUsageRow>, DbError> list_ippool_usage(Tx& tx, const IppoolUsageScope& scope,
                                                                std::optional<std::int32_t> vdc_id);

// Per network id: its pool addresses no port of it holds; its reserved IPv6 addresses; its IPv6
// port allocations. A network without any has no entry.
using CountByNetwork = std::unordered_map<std::int32_t, std::int64_t>;
Result<CountByNetwork, DbError> count_free_v4_by_network(Tx& tx);
Result<CountByNetwork, DbError> count_reserved_v6_by_network(Tx& tx);
Result<CountByNetwork, DbError> count_allocated_v6_by_network(Tx& tx);

// A network the caller may see, with its IPv6 prefix as stored.
struct ScopedNetworkRow {
  std::int32_t network_id = 0;
  std::optional<std::string> network_name;
  std::optional<std::string> net_cidr_v6;
};
// Every network for an unrestricted scope; otherwise those assigned to one of its tenants or made
// by its creator. In the database's order.
Result<std::vector<ScopedNetworkRow>, DbError> list_networks_in_scope(Tx& tx, const IppoolUsageScope& scope);

}  // namespace ndd::db::entities::network
