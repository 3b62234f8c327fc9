/*
 * Sends one JSON-RPC message to the queue of a storage pool and logs it once it has gone out. The
 * single coroutine derives the routing key, encodes the body, checks that a SAN connection pool
 * exists, builds the headers, then awaits publish_agent_command. Each failing step ends the call
 * with its own error, so their order decides which one the caller sees.
 */
#include "publish/san.hpp"

#include <limits>

#include "amqp/keys.hpp"
#include "amqp/reply_queues.hpp"
#include "publish/log_body.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

// message is held by reference and read again after the publish has been awaited, so the caller
// must keep it alive until the coroutine ends.
boost::asio::awaitable<Result<void, DispatcherError>> publish_to_san_pool(const services::Services& services,
                                                                         std::string pool, std::string rpc_id,
                                                                         const json& message, Deadline deadline) {
  const std::string reply_to = amqp::reply_queue(services.config, amqp::ReplyPool::San);
  // Pool "gold" gives "v4_pool_gold".
  const std::string routing_key = "v4_pool_" + pool;
  const std::string method = body_method(message);
  // Encoded before the SAN pool is checked, so a body that cannot be serialized is reported as
  // such even while the controller is disabled.
  auto body = serialize_body(message);
  if (!body) co_return unexpected(std::move(body.error()));
  // The SAN pool exists only while the controller is enabled with credentials.
  if (!services.amqp.san)
    co_return unexpected(DispatcherError::AmqpError(fmt::format(
        "Failed to get san channel: {}",
        nivaro_rabbitmq::AmqpClientError{nivaro_rabbitmq::AmqpErrorKind::ChannelCloseFailure,
                                         fmt::format("RabbitMQ pool with key '{}' not found", amqp::kSanVhost)})));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) co_return unexpected(std::move(headers.error()));
  // AMQP stores the length of a long string in 32 bits; a longer name could not be written as a
  // header value.
  if (pool.size() > std::numeric_limits<std::uint32_t>::max())
    co_return unexpected(DispatcherError::AmqpError("Failed to encode pool header"));
  headers->emplace("pool", nivaro_rabbitmq::FieldValue(pool));

  auto sent = co_await publish_agent_command(
      *services.amqp.san,
      {"ctrl", routing_key, agent_properties(reply_to, rpc_id, std::move(*headers)), std::move(*body)}, deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get san channel: {}", sent.error().error)));
    co_return unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to publish to SAN pool queue {}: {}", routing_key, sent.error().error)));
  }
  // Reached only after a successful publish; a failed one is told by the returned error alone.
  NLOG_INFO(kSanLogTarget, "SAN_PUBLISH: rpc_id={} pool={} routing_key={} method={}", rpc_id, pool, routing_key,
            method);
  NLOG_DEBUG(kSanLogTarget, "SAN_PUBLISH: rpc_id={} reply_to={} exchange={}", rpc_id, reply_to, "ctrl");
  NLOG_TRACE(kSanLogTarget, "SAN_PUBLISH rpc_id={} method={} body: {}", rpc_id, method, masked_body(message));
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
