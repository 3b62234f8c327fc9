// The edge routers' bootstrap requests on Edge_vhost ("event_queue"): an edge router asks for its
// packet-filter and NAT rules and reports its software versions. One request at a time, in
// arrival order; a request that cannot be answered gets no reply and no JSON-RPC error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/context.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::edge {

// One request {"id": text, "method": "bootstrap", "params": {"edge_id", "base_version",
// "ctrl_version"}} with its reply_to. The edge it names must be the requester's own
// (edge_sender_refusal: an edge with a broker user of its own names it as user_id); a refused
// request, or one for an edge that does not exist, gets nothing. The reply ({"id", "jsonrpc",
// "params": {"data": {"fw", "incarnation", "nat"}}}) goes to exchange "bootstrap" with the edge
// id as routing key (the edge's own queue is bound so) and the request id as correlation id. The
// versions, when both are given, are written first; the edge's deploy_ts only once its rules went
// out. Errors (for the consumer to log): the main pool missing, the reply that could not be
// published.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_edge_bootstrap_event(
    const ReplyAreaContext& ctx, const amqp::MessageContext& message);

}  // namespace ndd::callbacks::edge
