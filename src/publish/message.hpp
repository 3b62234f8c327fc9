// What every command to an agent has in common: the JSON-RPC body written compactly with sorted
// members, the properties (content type, persistent delivery, the rpc_id as correlation id, the
// area's reply queue, the rpc_id header where the area uses one), and the publish itself: on a
// pooled channel kept open for publishing, mandatory and confirmed, so a command that no queue
// takes or that the broker refuses fails at once instead of leaving its caller waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace ndd::publish {

inline constexpr std::string_view kContentType = "application/json";
inline constexpr std::uint8_t kPersistent = 2;

using Clock = std::chrono::steady_clock;

// The latest moment a command may still go out: the wait for a pooled channel and the broker's
// confirm included. A caller handling a request passes its request's own deadline; without one
// the command has kDefaultPublishBound.
using Deadline = std::optional<Clock::time_point>;
inline constexpr std::chrono::milliseconds kDefaultPublishBound{std::chrono::seconds(10)};

// {"id": rpc_id, "jsonrpc": "2.0", "method": method, "params": params}.
nlohmann::json agent_request_body(std::string_view rpc_id, std::string_view method,
                                  nlohmann::json params = nlohmann::json::object());

// The body as sent: no whitespace, the members of every object in ascending byte order of their
// names. A string that is not valid UTF-8 fails with SerializationError (the serialiser's text).
Result<std::string, error::DispatcherError> serialize_body(const nlohmann::json& body);

// The body's "method", or "" when it is missing or not a string.
std::string body_method(const nlohmann::json& body);

// The `rpc_id` header table (a long string). Fails with "Failed to encode rpc_id header" when the
// text does not fit a long string.
Result<nivaro_rabbitmq::FieldTable, error::DispatcherError> rpc_id_headers(const std::string& rpc_id);

// Content type, persistent delivery, correlation id, reply-to and the given headers; nothing else.
nivaro_rabbitmq::Properties agent_properties(std::string reply_to, std::string correlation_id,
                                             std::optional<nivaro_rabbitmq::FieldTable> headers);

// One command ready to publish.
struct AgentRequestMessage {
  std::string exchange;
  std::string routing_key;
  nivaro_rabbitmq::Properties properties;
  std::string body;

  bool operator==(const AgentRequestMessage&) const = default;
};

// Where a publish failed: on the way to a pooled channel of the area's pool (unknown pool, no
// connection, no channel within the deadline), or the publish itself (returned because no queue
// took it, refused by the broker, not confirmed in time, channel or connection lost).
struct PublishFailure {
  enum class Step { Channel, Publish } step = Step::Publish;
  nivaro_rabbitmq::AmqpClientError error;
};

// How a publisher words a command that could not go out: `no_channel` with "{}" the pool's text,
// `not_published` with "{}" the routing key, then the client's text.
struct PublishTexts {
  std::string_view no_channel;
  std::string_view not_published;
};

// The AmqpError of `failure` in the publisher's words, for a command sent with `routing_key`.
error::DispatcherError publish_error(const PublishTexts& texts, std::string_view routing_key,
                                     const PublishFailure& failure);

boost::asio::awaitable<Result<void, PublishFailure>> publish_agent_command(std::string pool_key,
                                                                          AgentRequestMessage message,
                                                                          Deadline deadline);

// The same without mandatory and confirms, for a probe of the broker: success means the message
// was written to a pooled channel, whether or not any queue takes it.
boost::asio::awaitable<Result<void, PublishFailure>> publish_unconfirmed(std::string pool_key,
                                                                        AgentRequestMessage message,
                                                                        Deadline deadline);

// A node number for a queue name or routing key; node ids start at 1, so 0 and negative ids are
// refused (never written as "node_00"). `refusal` is put in front of ": invalid node id {}".
Result<std::uint64_t, error::DispatcherError> node_number(std::int32_t node, std::string_view refusal);

}  // namespace ndd::publish
