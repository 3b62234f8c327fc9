#include "publish/nodeside.hpp"

#include "publish/log_body.hpp"
#include "amqp/ranges.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

boost::asio::awaitable<Result<void, DispatcherError>> publish_to_nodeside(const services::Services& services,
                                                                         std::optional<std::int32_t> node,
                                                                         std::string rpc_id, const json& message,
                                                                         Deadline deadline) {
  const std::string reply_to = services.config.amqp_queue_prefix + "reply_queue";
  std::optional<std::string> host;
  if (node) {
    auto n = node_number(*node, "Failed to publish to nodeside");
    if (!n) co_return unexpected(std::move(n.error()));
    host = amqp::numbered_name("host_", *n);
  }
  auto body = serialize_body(message);
  if (!body) co_return unexpected(std::move(body.error()));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) co_return unexpected(std::move(headers.error()));

  if (host)
    NLOG_DEBUG(kNodesideLogTarget, "MQ_2_NS [node {:02}] >> rpc_id={} reply_to={}", *node, rpc_id, reply_to);
  else
    NLOG_DEBUG(kNodesideLogTarget, "MQ_2_NS [fanout] >> rpc_id={} reply_to={}", rpc_id, reply_to);
  NLOG_TRACE(kNodesideLogTarget, "MQ_2_NS rpc_id={} method={} body: {}", rpc_id, body_method(message),
             masked_body(message));

  auto sent = co_await publish_agent_command(
      services.amqp.nodeside,
      {host ? "ctrl_host" : "ctrl_all", host.value_or(""), agent_properties(reply_to, rpc_id, std::move(*headers)),
       std::move(*body)},
      deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(
          DispatcherError::AmqpError(fmt::format("Failed to get nodeside channel: {}", sent.error().error)));
    if (host)
      co_return unexpected(
          DispatcherError::AmqpError(fmt::format("Failed to publish to nodeside {}: {}", *host, sent.error().error)));
    co_return unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to publish to nodeside fanout: {}", sent.error().error)));
  }
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish
