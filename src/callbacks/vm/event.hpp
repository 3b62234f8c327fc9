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

#include "callbacks/shared/context.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::vm {

// One event, with the reply areas' context. Its sender is checked as a reply's: a message whose
// broker-validated user_id is given must come from a known node with that host name (else WARN
// "VI_EVENT: event refused user_id={}: {}"), and an event about a VM bound to a node from that
// node (else WARN "VI_EVENT: event from unexpected peer dropped"); either changes nothing. Fails
// only when the main PostgreSQL pool was never opened ("PostgreSQL pool not initialized");
// everything else is logged and succeeds.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vm_agent_event(const ReplyAreaContext& ctx,
                                                                                 const amqp::MessageContext& message);

}  // namespace ndd::callbacks::vm
