// Commands to the node-side agents of nodeside_vhost: one node through the direct exchange
// "ctrl_host" (routing key "host_NN"), or every node through the fanout exchange "ctrl_all".
// Replies on the instance's node-side reply queue (amqp/reply_queues.hpp); the rpc_id header.
#pragma once

#include <cstdint>
#include <optional>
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
namespace ndd::config {
struct Config;
}

namespace ndd::publish {

inline constexpr std::string_view kNodesideLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::nodeside";

// The command to the agent of `node` (1 or more), or to every agent when `node` is absent, as
// publish_to_nodeside sends it; for RouteContext::relay. Errors: AmqpError "Failed to publish to
// nodeside: invalid node id {}", SerializationError, "Failed to encode rpc_id header".
Result<AgentRequestMessage, error::DispatcherError> build_nodeside_command(const config::Config& config,
                                                                         std::optional<std::int32_t> node,
                                                                         const std::string& rpc_id,
                                                                         const nlohmann::json& message);

// The request and body lines publish_to_nodeside logs before it publishes.
void log_nodeside_command(const AgentRequestMessage& command, std::optional<std::int32_t> node,
                          const std::string& rpc_id, const nlohmann::json& message);

// Sends `message` to the agent of `node` (1 or more), or to every agent when `node` is absent.
// The request and body lines are logged before the publish. Errors: AmqpError "Failed to publish
// to nodeside: invalid node id {}", SerializationError, "Failed to get nodeside channel: {}",
// "Failed to encode rpc_id header", "Failed to publish to nodeside host_NN: {}", "Failed to publish
// to nodeside fanout: {}" (also when no agent queue takes it).
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_nodeside(const services::Services& services,
                                                                                std::optional<std::int32_t> node,
                                                                                std::string rpc_id,
                                                                                const nlohmann::json& message,
                                                                                Deadline deadline = std::nullopt);

}  // namespace ndd::publish
