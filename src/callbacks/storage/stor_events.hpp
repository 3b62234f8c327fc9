// The storage agents' start and stop notifications ("dispatch" of storage_vhost): a node starts
// or stops serving a pool. A start makes the node the pool's current node and asks for a recovery
// pass; a stop is only logged (the pool's owner is left to the reconciliation). The headers carry
// everything ("action", "nodeId", "pool"); the body is not read.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ndd::amqp {
struct MessageContext;
}
namespace ndd::callbacks {
struct ReplyAreaContext;
}

namespace ndd::callbacks::storage {

// One notification, in arrival order (the consumer hands them over one at a time): INFO
// "STOR_EVENT: action={} pool={} nodeId={}{}" ("-" for an absent header; a stop adds that the
// current node stays). A "start" (exactly) then needs both "nodeId" and "pool" (else WARN, nothing
// changed), a known node agreeing with the broker-validated user_id (else WARN
// "STOR_EVENT: start refused nodeId={} user_id={}: {}", nothing changed), sets the current node of
// the pool whose name or guid the header gives unless it has it (a failure: ERROR "DB error: {}"),
// and asks for a recovery pass ("stor_start"). Never fails.
boost::asio::awaitable<void> handle_stor_event(const ReplyAreaContext& ctx, const amqp::MessageContext& message);

}  // namespace ndd::callbacks::storage
