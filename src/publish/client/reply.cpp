/*
 * Sends one reply over a channel the caller supplies and turns a failed publish into an AmqpError.
 * The strings are taken by value and moved onward, so the coroutine does not depend on the
 * caller's copies; `channel` is a reference and must stay alive until the await ends.
 */
#include "publish/client/reply.hpp"

#include "publish/message.hpp"
#include "nivaro_rabbitmq/channel.hpp"

namespace ndd::publish::client {

using error::DispatcherError;

boost::asio::awaitable<Result<void, DispatcherError>> publish_reply(nivaro_rabbitmq::Channel& channel,
                                                                   std::string exchange, std::string routing_key,
                                                                   std::string correlation_id, std::string body) {
  nivaro_rabbitmq::Properties properties;
  properties.correlation_id = std::move(correlation_id);
  properties.content_type = std::string(publish::kContentType);
  properties.delivery_mode = publish::kPersistent;
  auto sent = co_await channel.publish(std::move(exchange), std::move(routing_key), std::move(properties),
                                       std::move(body), false);
  if (!sent) co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to publish reply: {}", sent.error())));
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::publish::client
