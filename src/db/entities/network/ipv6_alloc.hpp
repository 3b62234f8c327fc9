// Automatic IPv6 allocation: a port without requested IPv6 addresses gets the lowest free
// addresses of its network's prefix, under a per-network lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.hpp"
#include "db/entities/network/values.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// Which flow's VmError kinds a failure carries: the VM creation, cloning and import flows, or
// adding one NIC.
enum class Ipv6AllocFlavour { Create, AddNic };

// Gives `port_id` `count` addresses of `cidr` (an IPv6 prefix; the network address and the last
// address are never given), avoiding the network's reserved addresses and every IPv6 address a
// port of the network holds, and records them in network.ippool_port_allocations. Runs in the
// caller's transaction and keeps the network's IPv6 allocation lock until it ends.
// Failures: the flavour's pool-exhausted error (non-IPv6 prefix, a /127 or /128, too few free
// addresses); its already-allocated error when the address is taken by a row the lock does not
// cover; VmError::AddNicCreateFailed with the database error's text for other database failures.
Result<void, error::DispatcherError> allocate_ipv6_auto(Tx& tx, std::int32_t network_id, std::int32_t port_id,
                                                        const InetValue& cidr, std::size_t count,
                                                        Ipv6AllocFlavour flavour);

}  // namespace ndd::db::entities::network
