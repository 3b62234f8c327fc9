/*
 * Talks to edge routers through the Edge pool, with one id serving as queue name, binding key and
 * routing key. A queue declared for "r7" is bound under "r7", so a command published with that key
 * lands in it. Commands go through the shared confirmed publish, while declaring and deleting take
 * a channel of their own and close it before returning.
 */
#include "publish/edge.hpp"

#include "amqp/keys.hpp"
#include "amqp/reply_queues.hpp"
#include "publish/log_body.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "services/services.hpp"

namespace ndd::publish {

namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;
using nlohmann::json;

// Nothing is sent here: the message is assembled only when both the body and the rpc_id header
// could be encoded, and the first failure is returned unchanged. `rpc_id` ends up twice in the
// properties, as correlation id and as header.
Result<AgentRequestMessage, DispatcherError> build_edge_command_message(const std::string& rpc_id,
                                                                       const std::string& reply_to,
                                                                       const std::string& routing_key,
                                                                       const json& body) {
  auto bytes = serialize_body(body);
  if (!bytes) return unexpected(std::move(bytes.error()));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) return unexpected(std::move(headers.error()));
  return AgentRequestMessage{"ctrl", routing_key, agent_properties(reply_to, rpc_id, std::move(*headers)),
                             std::move(*bytes)};
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_to_edge(const services::Services& services,
                                                                     std::string rpc_id, std::string edge_id,
                                                                     json message, Deadline deadline) {
  const std::string reply_to = amqp::reply_queue(services.config, amqp::ReplyPool::Edge);
  // Must come before the trace line and the serialising below, since both read `message`. A body
  // that is not an object, or whose `params` is missing or not an object, passes through
  // unchanged.
  if (auto params = message.find("params"); message.is_object() && params != message.end() && params->is_object())
    params->erase("auth");
  NLOG_DEBUG(kEdgeLogTarget, "EDGE_CTRL request rpc_id={} edge_id={}", rpc_id, edge_id);
  NLOG_TRACE(kEdgeLogTarget, "EDGE_CTRL rpc_id={} method={} body: {}", rpc_id, body_method(message),
             masked_body(message));
  auto built = build_edge_command_message(rpc_id, reply_to, edge_id, message);
  if (!built) co_return unexpected(std::move(built.error()));
  auto sent = co_await publish_agent_command(services.amqp.edge, std::move(*built), deadline);
  if (!sent) {
    // The step tells a failure to obtain a channel from a failure of the publish itself, and only
    // the wording of the error depends on it.
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get Edge channel: {}", sent.error().error)));
    co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to publish to Edge: {}", sent.error().error)));
  }
  co_return Result<void, DispatcherError>{};
}

boost::asio::awaitable<Result<void, DispatcherError>> declare_edge_queue(const services::Services& services,
                                                                        std::string edge_id) {
  auto channel = co_await rmq::RabbitPools::get_channel(services.amqp.edge);
  if (!channel) co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get Edge channel: {}", channel.error())));
  // The result is kept here instead of returned at once, so that every path after the channel was
  // obtained reaches the close below.
  Result<void, DispatcherError> out;
  if (auto declared = co_await channel->queue_declare({.queue = edge_id, .durable = true}); !declared) {
    out = unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to declare edge queue {}: {}", edge_id, declared.error())));
  } else {
    // Binding stops at the first refusal, and nothing is rolled back: if the second exchange
    // fails, the queue and its first binding remain.
    for (const char* exchange : amqp::kEdgeQueueExchanges) {
      if (auto bound = co_await channel->queue_bind(edge_id, exchange, edge_id); !bound) {
        out = unexpected(DispatcherError::AmqpError(
            fmt::format("Failed to bind edge queue {} to {}: {}", edge_id, exchange, bound.error())));
        break;
      }
    }
  }
  // A refused step closed the channel; one still open is closed whatever happened.
  if (channel->is_open()) (void)co_await channel->close();
  if (out) NLOG_INFO(kEdgeLogTarget, "Declared edge queue {} on Edge_vhost", edge_id);
  co_return out;
}

boost::asio::awaitable<Result<void, DispatcherError>> delete_edge_queue(const services::Services& services,
                                                                       std::string queue) {
  auto channel = co_await rmq::RabbitPools::get_channel(services.amqp.edge);
  if (!channel) co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get Edge channel: {}", channel.error())));
  auto deleted = co_await channel->queue_delete({queue, false, false});
  // The channel is closed on every outcome; a close failure changes nothing for the caller.
  (void)co_await channel->close();
  // Looked at only after the close, so a failed delete does not leave the channel open.
  if (!deleted)
    co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to delete edge queue {}: {}", queue, deleted.error())));
  NLOG_INFO(kEdgeLogTarget, "Deleted edge queue {} from Edge_vhost", queue);
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
