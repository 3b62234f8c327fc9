// Commands to every network agent at once: the fanout exchange "ctrl" of net_vhost, empty routing
// key, the caller's reply queue, the rpc_id header.
#pragma once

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

inline constexpr std::string_view kNetworkLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::network";

// Broadcasts `message`; the request and body lines are logged first. Errors: AmqpError "Failed to
// get net channel: {}", SerializationError, "Failed to encode rpc_id header", "Failed to publish to
// NET: {}" (also when no agent queue is bound).
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_network_agents(
    const services::Services& services, nlohmann::json message, std::string rpc_id, std::string reply_queue,
    Deadline deadline = std::nullopt);

// The command as published: body, properties, exchange "ctrl", empty routing key.
Result<AgentRequestMessage, error::DispatcherError> build_network_command(const std::string& rpc_id,
                                                                         const std::string& reply_queue,
                                                                         const nlohmann::json& message);

// The inventory request {"id","jsonrpc","method":"inventory"}, without params, broadcast.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_network_inventory_request(
    const services::Services& services, std::string rpc_id, std::string reply_queue,
    Deadline deadline = std::nullopt);

// The answer to a network agent's bootstrap request: exchange "bootstrap" of net_vhost, routing key
// the agent's reply_to, JSON content, persistent, `correlation_id`, and this instance's network
// reply queue as its reply_to, where the agent's report on it must come back. Errors: AmqpError
// "Failed to get net channel: {}", "Failed to publish bootstrap reply: {}".
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_network_bootstrap_reply(
    const services::Services& services, std::string reply_to, std::string correlation_id, std::string body,
    Deadline deadline = std::nullopt);

}  // namespace ndd::publish
