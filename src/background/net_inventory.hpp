// The inventory requests after node events: the network half of a round (one "inventory" command
// to every network agent, the online nodes awaited under the round's id) and the compute half
// (vm-inventory per pool queue, or host-inventory per online node). Each records only what was
// actually sent: no command, no record; a fan-out that reached fewer queues awaits only those.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
class RequestStores;
}

namespace ndd::background {

// What the inventory requests are sent through, from a reply area (frame::AgentPort::port) or the
// start-up wiring.
struct InventoryPort {
  const services::Services* services = nullptr;
  const stores::RequestStores* stores = nullptr;  // none: InternalError "request stores not initialized"
  static InventoryPort from(const frame::PortSource& source) {
    return InventoryPort{&source.services(), source.stores()};
  }
};

// Asks every network agent for its inventory under `rpc_id`, the online nodes recorded as
// awaited: true. False when no node is online: nothing is recorded or sent. A command that
// cannot go out leaves no record. Errors: the cluster manager's (logged), the store's, the
// publisher's.
boost::asio::awaitable<Result<bool, error::DispatcherError>> request_network_inventory(const InventoryPort& port,
                                                                                     std::string rpc_id);

// Asks the VM agents for their inventory under a new rpc_id; how many commands went out, which is
// what its records await. None sent: no records (the error when a send failed).
boost::asio::awaitable<Result<std::uint32_t, error::DispatcherError>> request_v4_inventory(const InventoryPort& port);

}  // namespace ndd::background
