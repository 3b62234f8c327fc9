// The node-side agents' periodic reports ("timer"): the load of each CPU core, the capacity and
// health of the pools a node serves (which makes it each pool's current node), and the space of
// datasets and snapshots. Nobody waits for a report and nothing is answered; every failure is
// logged and the report dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace ndd::callbacks {
struct ReplyAreaContext;
}

namespace ndd::callbacks::node {

// One report: the headers "nodeID" (the sending node) and "timer" (the report type), the body as
// UTF-8 JSON; then, for "cpu-utilization", "capacity" and "snap_sizes", the node id as a 32-bit
// decimal, the main pool, the sender (a known node that agrees with the broker-validated user_id,
// else WARN "NS_TIMER: report refused nodeID={} user_id={}: {}"), and the report's writes. Errors:
// only "PostgreSQL pool not initialized"; everything else is logged and is success.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ns_timer(const ReplyAreaContext& ctx,
                                                                            const amqp::MessageContext& message);

}  // namespace ndd::callbacks::node
