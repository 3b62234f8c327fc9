/*
 * Turns a JSON-RPC message into a command for one node-side agent or for all of them, and sends
 * it. publish_to_nodeside runs the steps in order: build_nodeside_command, log_nodeside_command,
 * then publish_agent_command on the nodeside pool. The optional node selects the exchange, the
 * routing key, the form of the log line and the error text, so the same value must be passed to
 * the build and log steps.
 */
#include "publish/nodeside.hpp"

#include "amqp/ranges.hpp"
#include "amqp/reply_queues.hpp"
#include "config/config.hpp"
#include "publish/log_body.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

Result<AgentRequestMessage, DispatcherError> build_nodeside_command(const config::Config& config,
                                                                  std::optional<std::int32_t> node,
                                                                  const std::string& rpc_id, const json& message) {
  std::optional<std::string> host;
  // An absent node skips the range check and leaves host empty, which selects the fanout below. A
  // bad node id fails here, before the body is encoded.
  if (node) {
    auto n = node_number(*node, "Failed to publish to nodeside");
    if (!n) return unexpected(std::move(n.error()));
    host = amqp::numbered_name("host_", *n);
  }
  auto body = serialize_body(message);
  if (!body) return unexpected(std::move(body.error()));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) return unexpected(std::move(headers.error()));
  // host decides both fields together: a set host gives "ctrl_host" with the host name as key, an
  // empty one "ctrl_all" with an empty key.
  return AgentRequestMessage{host ? "ctrl_host" : "ctrl_all", host.value_or(""),
                             agent_properties(amqp::reply_queue(config, amqp::ReplyPool::Nodeside), rpc_id,
                                              std::move(*headers)),
                             std::move(*body)};
}

void log_nodeside_command(const AgentRequestMessage& command, std::optional<std::int32_t> node,
                          const std::string& rpc_id, const json& message) {
  // Node 7 is logged as "[node 07]", an absent node as "[fanout]".
  const std::string reply_to = command.properties.reply_to.value_or("");
  if (node)
    NLOG_DEBUG(kNodesideLogTarget, "MQ_2_NS [node {:02}] >> rpc_id={} reply_to={}", *node, rpc_id, reply_to);
  else
    NLOG_DEBUG(kNodesideLogTarget, "MQ_2_NS [fanout] >> rpc_id={} reply_to={}", rpc_id, reply_to);
  NLOG_TRACE(kNodesideLogTarget, "MQ_2_NS rpc_id={} method={} body: {}", rpc_id, body_method(message),
             masked_body(message));
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_to_nodeside(const services::Services& services,
                                                                         std::optional<std::int32_t> node,
                                                                         std::string rpc_id, const json& message,
                                                                         Deadline deadline) {
  auto command = build_nodeside_command(services.config, node, rpc_id, message);
  if (!command) co_return unexpected(std::move(command.error()));
  // Comes after the build, so a command that could not be built leaves no lines, and before the
  // publish, so one that fails to go out does.
  log_nodeside_command(*command, node, rpc_id, message);
  // Copied because the command is moved into the publish below, while the error text still needs
  // the name. It is empty for a fanout, whose error text does not use it.
  const std::string host = command->routing_key;

  auto sent = co_await publish_agent_command(services.amqp.nodeside, std::move(*command), deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(
          DispatcherError::AmqpError(fmt::format("Failed to get nodeside channel: {}", sent.error().error)));
    if (node)
      co_return unexpected(
          DispatcherError::AmqpError(fmt::format("Failed to publish to nodeside {}: {}", host, sent.error().error)));
    co_return unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to publish to nodeside fanout: {}", sent.error().error)));
  }
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
