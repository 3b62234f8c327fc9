/*
 * Describes the network agents' replies to the shared reply frame and feeds messages into it. The
 * table of flows pairs method patterns with handlers, and kArea joins it with the record it needs,
 * the fallbacks, the sender rule, the logging and the publisher. Both entry points only build a
 * ReplyMessage and hand it to handle_reply() with kArea, so a change of routing belongs in the
 * table and not in them.
 */
#include "callbacks/network/area.hpp"

#include <array>

#include "amqp/message_context.hpp"
#include "callbacks/network/handlers/common.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"

namespace ndd::callbacks::network {

using error::DispatcherError;
using nivaro_observability::Level;
using Outcome = Result<void, DispatcherError>;

namespace {

// Used twice in kArea, as the missing job context and as the orphan's text, so both stay the same.
constexpr std::string_view kNoRecords = "NET_REPLY: no records found";

bool has_job(const AgentReply& in) { return in.job != nullptr; }

constexpr std::array<RowKey, 1> kKeys{&net_method};

// The "*" row is guarded by has_job, so an inventory or bootstrap record without a job does not
// match it and is left to its own row.
constexpr std::array kFlows{
    flow<&handlers::nets_reply>("nets-*"),
    // The dispatcher's own commands have no job; one with a job belongs to a waiting method.
    flow<&to_waiting_method>("*", &has_job),
    flow<&handlers::inventory_reply>("inventory"),
    flow<&handlers::bootstrap_reply>("bootstrap"),
};

// The second line is for records that have neither a job nor a "nets-" method, such as those of
// inventory and bootstrap.
void log_route(const AgentReply& in) {
  NLOG_DEBUG(handlers::kLogTarget, "NET_REPLY: result_code={}", handlers::result_code(in.body));
  if (in.net_record != nullptr && in.job == nullptr && !in.net_record->method.starts_with("nets-"))
    NLOG_DEBUG(handlers::kLogTarget, "NET_REPLY: internal reply correlation_id={}", in.rpc_id);
}

// A waiting client's answer, through the context's writer.
boost::asio::awaitable<Outcome> publish_client_reply(const ReplyAreaContext& ctx, std::string reply_to,
                                                     std::string correlation_id, std::string body) {
  NLOG_DEBUG(handlers::kLogTarget, "NET_REPLY: publish sync reply reply_to={}", reply_to);
  NLOG_DEBUG(handlers::kLogTarget, "NET_REPLY: publish mgmt reply reply_to={}", reply_to);
  co_return co_await ctx.publish_client_reply(std::move(reply_to), std::move(correlation_id), std::move(body));
}

}  // namespace

// Two fallbacks stand beside the table: missing keeps a reply without a record as an orphan, and
// unmatched passes a reply no row fits to a waiting method after noting it at Error level.
const ReplyArea kArea{
    .tag = handlers::kReplyTag,
    .log_target = handlers::kLogTarget,
    .completion_log_target = handlers::kLogTarget,
    .missing_job_context = kNoRecords,
    .flows = kFlows,
    .keys = kKeys,
    .needs = Needs::NetRecord,
    .missing = flow<&keep_as_orphan_for_waiter>("").orphan(kNoRecords),
    .unmatched = flow<&to_waiting_method>("").noting(Level::Error, "NET_REPLY: unhandled internal method={}"),
    .record = AreaRecord::Net,
    .senders = Senders::Nodes,
    .trace = ReplyArea::Trace::WithReplyMethod,
    .log_route = &log_route,
    .publish = &publish_client_reply,
    .method_area = {.log_target = handlers::kLogTarget,
                    .db_error = [](std::string text) { return DispatcherError::DatabaseError(std::move(text)); }},
};

// No routing key or user_id is set in the message, so the frame has no broker-checked sender to go
// by on this path.
boost::asio::awaitable<Outcome> handle_net_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                 std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, ReplyMessage{.rpc_id = std::move(rpc_id), .body = body});
}

// message is a local of this coroutine and handle_reply() is awaited, so what the reply takes from
// it stays valid until the frame is done.
boost::asio::awaitable<Outcome> handle_net_reply_delivery(const ReplyAreaContext& ctx,
                                                          const nivaro_rabbitmq::Delivery& delivery,
                                                          road::DeliveryProgress progress) {
  const auto message = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await handle_reply(kArea, ctx,
                                  ReplyMessage{.rpc_id = message.correlation_id.value_or("unknown"),
                                               .body = message.body,
                                               .routing_key = message.routing_key,
                                               .user_id = message.user_id},
                                  std::move(progress));
}

}  // namespace ndd::callbacks::network
