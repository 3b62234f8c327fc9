// Commands to the storage agent of one node: exchange "ctrl" of storage_vhost, routing key
// "storage-queue-NN", replies on the instance's storage reply queue, the rpc_id header.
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
namespace ndd::config {
struct Config;
}

namespace ndd::publish {

inline constexpr std::string_view kStorageLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::storage";

// How a command to a storage agent reads when it cannot go out (the routing key, then the client's text).
inline constexpr PublishTexts kStorageTexts{"Failed to get storage channel: {}", "Failed to publish to storage queue {}: {}"};

// The command carrying `message` (the caller's JSON-RPC body) to the storage agent of `node_id`:
// exchange "ctrl", routing key "storage-queue-NN", reply_to amqp::reply_queue (storage),
// correlation id and `rpc_id` header the rpc_id. Errors: AmqpError "Failed to publish to storage
// queue: invalid node id {}", SerializationError, "Failed to encode rpc_id header".
Result<AgentRequestMessage, error::DispatcherError> build_storage_command(const config::Config& config,
                                                                        std::int32_t node_id,
                                                                        const std::string& rpc_id,
                                                                        const nlohmann::json& message);

// The lines of a command that went out: DEBUG "STORAGE_PUBLISH: rpc_id={} node_id={}
// routing_key={} reply_to={}" and TRACE "STORAGE_PUBLISH rpc_id={} method={} body: {}" (masked).
void log_storage_command(const AgentRequestMessage& command, std::int32_t node_id, const std::string& rpc_id,
                         const nlohmann::json& message);

// Sends `message` (the caller's JSON-RPC body) to the storage agent of `node_id` (1 or more).
// Errors: AmqpError "Failed to publish to storage queue: invalid node id {}", SerializationError,
// AmqpError "Failed to get storage channel: {}", "Failed to encode rpc_id header",
// "Failed to publish to storage queue {}: {}" (routing key; also when no queue takes it).
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_storage_node(
    const services::Services& services, std::int32_t node_id, std::string rpc_id, const nlohmann::json& message,
    Deadline deadline = std::nullopt);

}  // namespace ndd::publish
