#include "publish/storage.hpp"

#include "publish/log_body.hpp"
#include "amqp/ranges.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

boost::asio::awaitable<Result<void, DispatcherError>> publish_to_storage_node(const services::Services& services,
                                                                             std::int32_t node_id, std::string rpc_id,
                                                                             const json& message, Deadline deadline) {
  const std::string reply_to = services.config.amqp_queue_prefix + "reply_queue";
  auto node = node_number(node_id, "Failed to publish to storage queue");
  if (!node) co_return unexpected(std::move(node.error()));
  const std::string routing_key = amqp::numbered_name("storage-queue-", *node);
  auto body = serialize_body(message);
  if (!body) co_return unexpected(std::move(body.error()));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) co_return unexpected(std::move(headers.error()));

  auto sent = co_await publish_agent_command(
      services.amqp.storage,
      {"ctrl", routing_key, agent_properties(reply_to, rpc_id, std::move(*headers)), std::move(*body)}, deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get storage channel: {}", sent.error().error)));
    co_return unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to publish to storage queue {}: {}", routing_key, sent.error().error)));
  }
  NLOG_DEBUG(kStorageLogTarget, "STORAGE_PUBLISH: rpc_id={} node_id={} routing_key={} reply_to={}", rpc_id, node_id,
             routing_key, reply_to);
  NLOG_TRACE(kStorageLogTarget, "STORAGE_PUBLISH rpc_id={} method={} body: {}", rpc_id, body_method(message),
             masked_body(message));
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
