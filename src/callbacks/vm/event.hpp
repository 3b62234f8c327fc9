// The VM agents' events (the P+"vm_event" queue, one delivery at a time): a VM's status and
// console binding, a storage pool's consuming state, and what follows from them (the guest
// completion sequence, the wanted-status reconciliation, recovery passes). Nobody is answered;
// every failure is logged and the delivery acknowledged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
class RequestStores;
}
namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::vm {

// The broker user the VM agent of a node publishes as, when one is known.
using NodePeer = std::function<std::optional<std::string>(std::int32_t node)>;

struct ViEventContext {
  const services::Services& services;
  stores::RequestStores& stores;
  // Empty, or no user known for the node: events are not matched to their sender.
  NodePeer node_peer = {};
};

// One event. Fails only when the main PostgreSQL pool was never opened ("PostgreSQL pool not
// initialized"); everything else is logged and succeeds.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vm_agent_event(const ViEventContext& ctx,
                                                                                 const amqp::MessageContext& message);

}  // namespace ndd::callbacks::vm
