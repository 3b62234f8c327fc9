// Commands to the SAN controller of one storage pool: exchange "ctrl" of san_vhost, routing key
// "v4_pool_" + the pool name as given, replies on the instance's SAN reply queue, headers
// `rpc_id` and `pool`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "publish/message.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::publish {

inline constexpr std::string_view kSanLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::san";

// Sends `message` to the SAN controller of `pool`. Without a SAN pool in the services context
// (controller disabled or without credentials) every call fails at the channel step. Errors:
// SerializationError, AmqpError "Failed to get san channel: {}", "Failed to encode rpc_id header",
// "Failed to encode pool header", "Failed to publish to SAN pool queue {}: {}" (routing key).
// The body line of the log shows CHAP secrets masked.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_san_pool(const services::Services& services,
                                                                                std::string pool, std::string rpc_id,
                                                                                const nlohmann::json& message,
                                                                                Deadline deadline = std::nullopt);

}  // namespace ndd::publish
