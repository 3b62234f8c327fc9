/*
 * Builds the messages for the network agents' vhost, sends them over services.amqp.net and turns a
 * failed send into an AmqpError. A broadcast takes one path: publish_network_inventory_request
 * makes a body and hands it to publish_to_network_agents, which logs it, has build_network_command
 * encode it and awaits publish_agent_command. The bootstrap reply takes its own path to a single
 * agent: its body arrives as finished text, so it is not serialized here. The functions share no
 * state between calls.
 */
#include "publish/network.hpp"

#include "amqp/reply_queues.hpp"
#include "publish/log_body.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

// The body is encoded before the headers, and the first step that fails decides the error. Nothing
// is sent here.
Result<AgentRequestMessage, DispatcherError> build_network_command(const std::string& rpc_id,
                                                                  const std::string& reply_queue,
                                                                  const json& message) {
  auto body = serialize_body(message);
  if (!body) return unexpected(std::move(body.error()));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) return unexpected(std::move(headers.error()));
  return AgentRequestMessage{"ctrl", "", agent_properties(reply_queue, rpc_id, std::move(*headers)), std::move(*body)};
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_to_network_agents(const services::Services& services,
                                                                               json message, std::string rpc_id,
                                                                               std::string reply_queue,
                                                                               Deadline deadline) {
  // Logged before the command is built, so a request whose body or header then fails to encode
  // still leaves its lines.
  NLOG_DEBUG(kNetworkLogTarget, "NET_CTRL request rpc_id={} reply_queue={}", rpc_id, reply_queue);
  NLOG_TRACE(kNetworkLogTarget, "NET_CTRL rpc_id={} method={} body: {}", rpc_id, body_method(message),
             masked_body(message));
  auto built = build_network_command(rpc_id, reply_queue, message);
  if (!built) co_return unexpected(std::move(built.error()));
  auto sent = co_await publish_agent_command(services.amqp.net, std::move(*built), deadline);
  if (!sent) {
    // Both branches give an AmqpError; the step decides only whether the text blames getting the
    // channel or the publish itself.
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get net channel: {}", sent.error().error)));
    co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to publish to NET: {}", sent.error().error)));
  }
  co_return Result<void, DispatcherError>{};
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_network_inventory_request(
    const services::Services& services, std::string rpc_id, std::string reply_queue, Deadline deadline) {
  // rpc_id is copied into the body here, before the call below moves it away, so body and header
  // carry the same id.
  json body{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "inventory"}};
  co_return co_await publish_to_network_agents(services, std::move(body), std::move(rpc_id), std::move(reply_queue),
                                               deadline);
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_network_bootstrap_reply(
    const services::Services& services, std::string reply_to, std::string correlation_id, std::string body,
    Deadline deadline) {
  // Filled in by hand, not through agent_properties: this message gets a correlation id but no
  // rpc_id header.
  nivaro_rabbitmq::Properties properties;
  properties.content_type = "application/json";
  properties.delivery_mode = 2;
  properties.correlation_id = std::move(correlation_id);
  // The agent reports on the answer as on any command: to the instance that keeps its record.
  properties.reply_to = amqp::reply_queue(services.config, amqp::ReplyPool::Net);
  // Two reply addresses meet here: the agent's reply_to is the routing key, while
  // properties.reply_to names this instance's queue. Swapping them would send the answer to
  // ourselves.
  auto sent = co_await publish_agent_command(
      services.amqp.net, AgentRequestMessage{"bootstrap", std::move(reply_to), std::move(properties), std::move(body)},
      deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get net channel: {}", sent.error().error)));
    co_return unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to publish bootstrap reply: {}", sent.error().error)));
  }
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
