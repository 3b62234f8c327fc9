/*
 * Builds the parts of an agent command and publishes it on a pooled channel. Callers serialise the
 * body, make the properties, gather both in an AgentRequestMessage and pass it to one of two
 * publish functions, which differ only in whether mandatory and confirm are set. A failure comes
 * back with the step it belongs to, so that each publisher can word it in its own way.
 */
#include "publish/message.hpp"

#include <limits>

#include "nivaro_rabbitmq/pools.hpp"

namespace ndd::publish {

namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;
using nlohmann::json;

namespace {

// Whether the library's failure came before the message was handed to a channel.
bool before_the_publish(const rmq::AmqpClientError& e) {
  // Decides between PublishFailure's Channel and Publish steps. Timeouts are told apart by the
  // library's message text, so a change in that wording would move them to the wrong step; a
  // timeout with neither phrase counts as before the publish. Kinds not listed count as the
  // publish itself.
  switch (e.kind) {
    case rmq::AmqpErrorKind::UriFailure:
    case rmq::AmqpErrorKind::ConnectionOpenFailure:
    case rmq::AmqpErrorKind::ConnectionUsageFailure:
    case rmq::AmqpErrorKind::ChannelOpenFailure:
    case rmq::AmqpErrorKind::ChannelCloseFailure:  // the pool's key is not registered
      return true;
    case rmq::AmqpErrorKind::Timeout:
      // The text names the wait: "a channel", "a new channel", "a new connection" come before the
      // publish; "the publish" and "the broker's confirm" after it.
      return e.message.find("the publish") == std::string::npos &&
             e.message.find("the broker's confirm") == std::string::npos;
    default:
      return false;
  }
}

}  // namespace

json agent_request_body(std::string_view rpc_id, std::string_view method, json params) {
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Result<std::string, DispatcherError> serialize_body(const json& body) {
  try {
    // json keeps object members in a std::map, so dump() writes them sorted by name.
    return body.dump();
  } catch (const json::exception& e) {
    return unexpected(DispatcherError::SerializationError(e.what()));
  }
}

std::string body_method(const json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("method");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<rmq::FieldTable, DispatcherError> rpc_id_headers(const std::string& rpc_id) {
  // The length of an AMQP long string is a 32-bit number, which sets this limit.
  if (rpc_id.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(DispatcherError::AmqpError("Failed to encode rpc_id header"));
  return rmq::FieldTable{{"rpc_id", rmq::FieldValue(rpc_id)}};
}

rmq::Properties agent_properties(std::string reply_to, std::string correlation_id,
                                 std::optional<rmq::FieldTable> headers) {
  rmq::Properties p;
  p.reply_to = std::move(reply_to);
  p.content_type = std::string(kContentType);
  p.correlation_id = std::move(correlation_id);
  p.headers = std::move(headers);
  p.delivery_mode = kPersistent;
  return p;
}

namespace {

boost::asio::awaitable<Result<void, PublishFailure>> publish_with(std::string pool_key, AgentRequestMessage message,
                                                                 Deadline deadline, bool confirmed) {
  // The pool takes a duration, not a point in time, so the deadline is converted just before the
  // call. One 2.5 s ahead gives 2500 ms; one that passed 300 ms ago gives -300, raised to 1 ms.
  auto bound = kDefaultPublishBound;
  if (deadline) {
    bound = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // A deadline already passed still lets an idle channel try once, briefly.
    if (bound < std::chrono::milliseconds(1)) bound = std::chrono::milliseconds(1);
  }
  // `confirmed` sets both options together: a publish that asks for the broker's confirm is also
  // returned when no queue takes it.
  auto r = co_await rmq::RabbitPools::publish(
      std::move(pool_key), std::move(message.exchange), std::move(message.routing_key), std::move(message.properties),
      std::move(message.body), rmq::PublishOptions{.mandatory = confirmed, .confirm = confirmed, .timeout = bound});
  if (r) co_return Result<void, PublishFailure>{};
  // The step has to be worked out before the error is moved into the result.
  const auto step = before_the_publish(r.error()) ? PublishFailure::Step::Channel : PublishFailure::Step::Publish;
  co_return unexpected(PublishFailure{step, std::move(r.error())});
}

}  // namespace

boost::asio::awaitable<Result<void, PublishFailure>> publish_agent_command(std::string pool_key,
                                                                          AgentRequestMessage message,
                                                                          Deadline deadline) {
  co_return co_await publish_with(std::move(pool_key), std::move(message), deadline, true);
}

boost::asio::awaitable<Result<void, PublishFailure>> publish_unconfirmed(std::string pool_key,
                                                                        AgentRequestMessage message,
                                                                        Deadline deadline) {
  co_return co_await publish_with(std::move(pool_key), std::move(message), deadline, false);
}

// The texts are format strings known only at run time, so their placeholders are not checked at
// compile time. `no_channel` receives the error alone; `not_published` receives the routing key
// first, then the error. A text with more placeholders than arguments makes fmt throw.
DispatcherError publish_error(const PublishTexts& texts, std::string_view routing_key, const PublishFailure& failure) {
  if (failure.step == PublishFailure::Step::Channel)
    return DispatcherError::AmqpError(fmt::format(fmt::runtime(texts.no_channel), failure.error));
  return DispatcherError::AmqpError(fmt::format(fmt::runtime(texts.not_published), routing_key, failure.error));
}

Result<std::uint64_t, DispatcherError> node_number(std::int32_t node, std::string_view refusal) {
  // The check comes before the cast because a negative id would turn into a huge unsigned number:
  // -1 would become 18446744073709551615.
  if (node < 1) return unexpected(DispatcherError::AmqpError(fmt::format("{}: invalid node id {}", refusal, node)));
  return static_cast<std::uint64_t>(node);
}

}  // namespace ndd::publish
