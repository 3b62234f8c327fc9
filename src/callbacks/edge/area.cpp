#include "callbacks/edge/area.hpp"

#include <array>

#include "amqp/message_context.hpp"
#include "callbacks/edge/handlers/reply.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::edge {

using error::DispatcherError;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kUnknownJob = "EDGE_REPLY: unknown job";

constexpr std::array<RowKey, 1> kKeys{&job_method};

constexpr std::array kFlows{
    // The edge methods' commands: rules deployments and the rest alike.
    flow<&handlers::edge_reply>("edge-*"),
};

void log_route(const AgentReply& in) {
  if (in.job == nullptr) return;
  if (in.job->sync && !in.job->reply_to.empty())
    NLOG_DEBUG(handlers::kLogTarget, "EDGE_REPLY: publish sync reply reply_to={}", in.job->reply_to);
  NLOG_TRACE(handlers::kLogTarget, "EDGE_REPLY method={} body: {}", in.job->method, publish::masked_body(in.body));
}

}  // namespace

const ReplyArea kArea{
    .tag = handlers::kReplyTag,
    .log_target = handlers::kLogTarget,
    .completion_log_target = handlers::kLogTarget,
    .missing_job_context = kUnknownJob,
    .flows = kFlows,
    .keys = kKeys,
    .needs = Needs::Job,
    .missing = flow<&keep_as_orphan>("").orphan(kUnknownJob),
    // An edge router answers any command the same way.
    .unmatched = flow<&handlers::edge_reply>(""),
    .senders = Senders::Anyone,  // edge routers are no nodes: the flow checks the edge itself
    .trace = ReplyArea::Trace::None,
    .bad_body_is_error = false,
    .log_route = &log_route,
    .method_area = {.log_target = handlers::kLogTarget,
                    .db_error = [](std::string text) { return DispatcherError::DatabaseError(std::move(text)); }},
};

boost::asio::awaitable<Outcome> handle_edge_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                  std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, ReplyMessage{.rpc_id = std::move(rpc_id), .body = body});
}

boost::asio::awaitable<Outcome> handle_edge_reply_delivery(const ReplyAreaContext& ctx,
                                                           const nivaro_rabbitmq::Delivery& delivery,
                                                           road::DeliveryProgress progress) {
  const auto message = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  if (!message.correlation_id) {
    NLOG_ERROR(handlers::kLogTarget, "request without correlation_id");
    co_return Outcome{};
  }
  co_return co_await handle_reply(
      kArea, ctx,
      ReplyMessage{.rpc_id = *message.correlation_id, .body = message.body, .user_id = message.user_id},
      std::move(progress));
}

}  // namespace ndd::callbacks::edge
