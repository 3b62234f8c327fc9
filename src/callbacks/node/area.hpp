// The node-side agents' area on nodeside_vhost: the replies to the dispatcher's commands (the
// node-side reply queues of amqp/reply_queues.hpp), on the shared frame
// (callbacks/shared/reply_area.hpp), routed by the pending job's method to the flow of its row:
//
//   flow<&handle_pd_reply>("pd-*"),
//   flow<&handle_node_config_reply>("node-config-get"),
//
// A reply names its host in the "hostname" header (none: DEBUG "NS_REPLY: no hostname header,
// skipping"), which must be exactly one known node agreeing with the broker-validated user_id, and
// a node the command went to. A job method without a row has no flow: DEBUG "NS_REPLY: unknown
// method={}", and a method waiting in-process for the reply gets it.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "callbacks/shared/context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "road/delivery_progress.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace nivaro_rabbitmq {
struct Delivery;
}

namespace ndd::callbacks::node {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside";
// What the orphan recorder is told when a reply has no job.
inline constexpr std::string_view kMissingJobContext = "NS_REPLY: no JobStore";

// The area: its table and the frame's words ("NS_REPLY").
extern const ReplyArea kArea;

// One reply that has a correlation id (the rpc_id; none: ERROR "NS_REPLY: request without
// correlation_id" and nothing else), through the frame of kArea: the "hostname" header; the body
// as one JSON value (else ERROR "NS_REPLY: bad JSON: {}"); the answering node, which must be a known
// node agreeing with the broker-validated user_id and one the command went to (else the refusal
// line "NS_REPLY: reply refused rpc_id={} method={} hostname={} user_id={}: {}"); then, under the
// rpc_id's reply lock, the records (a store error is returned; no job: the orphan recorder with
// "NS_REPLY: no JobStore") and the flow of the job method's row. A method waiting in-process for
// the reply gets the body after a flow's success or when no row matches; the consumer-exit error
// when the reply is lost on the way (no hostname, bad JSON, no job, a failed flow or answer);
// nothing at all for a refused reply, which was not its node's to give. `progress` is marked once
// the records are read. `flows` is the table (another one for tests).
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ns_reply(
    const ReplyAreaContext& ctx, const amqp::MessageContext& message, road::DeliveryProgress progress = {},
    std::span<const FlowRow> flows = kArea.flows);

// The "NS reply" consumer's entry for one delivery: handle_ns_reply of its message (which refuses
// one without a correlation id). The loop acknowledges the delivery whatever the result.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ns_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::node
