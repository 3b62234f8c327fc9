/*
 * Turns a JSON-RPC message into a command for the storage agent of one node, sends it and logs it.
 * publish_to_storage_node ties the steps together: build_storage_command, then
 * publish_agent_command on the storage pool, then log_storage_command. Logging comes last, so its
 * lines stand for commands that were published.
 */
#include "publish/storage.hpp"

#include "publish/log_body.hpp"
#include "amqp/ranges.hpp"
#include "amqp/reply_queues.hpp"
#include "nivaro_observability/log.hpp"
#include "config/config.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

// Checks run in the order node id, body, header, and the first failure is returned. With a bad
// node id and an unserializable body, the caller hears of the node id.
Result<AgentRequestMessage, DispatcherError> build_storage_command(const config::Config& config, std::int32_t node_id,
                                                                 const std::string& rpc_id, const json& message) {
  auto node = node_number(node_id, "Failed to publish to storage queue");
  if (!node) return unexpected(std::move(node.error()));
  auto body = serialize_body(message);
  if (!body) return unexpected(std::move(body.error()));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) return unexpected(std::move(headers.error()));
  return AgentRequestMessage{"ctrl", amqp::numbered_name("storage-queue-", *node),
                             agent_properties(amqp::reply_queue(config, amqp::ReplyPool::Storage), rpc_id,
                                              std::move(*headers)),
                             std::move(*body)};
}

void log_storage_command(const AgentRequestMessage& command, std::int32_t node_id, const std::string& rpc_id,
                         const json& message) {
  // The routing key and reply queue are read from the command itself, so the line shows what was
  // sent; a missing reply_to is logged as empty text.
  NLOG_DEBUG(kStorageLogTarget, "STORAGE_PUBLISH: rpc_id={} node_id={} routing_key={} reply_to={}", rpc_id, node_id,
             command.routing_key, command.properties.reply_to.value_or(""));
  NLOG_TRACE(kStorageLogTarget, "STORAGE_PUBLISH rpc_id={} method={} body: {}", rpc_id, body_method(message),
             masked_body(message));
}

// message is read again for the log after the publish, so it must outlive the whole coroutine, not
// just the call.
boost::asio::awaitable<Result<void, DispatcherError>> publish_to_storage_node(const services::Services& services,
                                                                             std::int32_t node_id, std::string rpc_id,
                                                                             const json& message, Deadline deadline) {
  auto command = build_storage_command(services.config, node_id, rpc_id, message);
  if (!command) co_return unexpected(std::move(command.error()));
  // The publish takes the command by move, yet the error text and the log lines need it
  // afterwards, hence a full copy made beforehand.
  const AgentRequestMessage sent_command = *command;
  auto sent = co_await publish_agent_command(services.amqp.storage, std::move(*command), deadline);
  if (!sent) co_return unexpected(publish_error(kStorageTexts, sent_command.routing_key, sent.error()));
  log_storage_command(sent_command, node_id, rpc_id, message);
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
