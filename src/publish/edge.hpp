// Edge routers: commands to one router's queue (exchange "ctrl" of Edge_vhost, the edge id as
// routing key, replies on the instance's edge reply queue, the rpc_id header), a new router's
// queue with its bindings, and the removal of a removed router's queue.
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

inline constexpr std::string_view kEdgeLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::edge";

// Sends `message` to the edge router `edge_id`, without the client credentials a body may carry
// (`params.auth` is removed). Logs its request and body lines first, so they appear for a call
// that then fails. Errors: AmqpError "Failed to get Edge channel: {}", SerializationError,
// "Failed to encode rpc_id header", "Failed to publish to Edge: {}" (also when no queue takes it).
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_edge(const services::Services& services,
                                                                            std::string rpc_id, std::string edge_id,
                                                                            nlohmann::json message,
                                                                            Deadline deadline = std::nullopt);

// The command as published: body, properties, exchange "ctrl" and the routing key.
Result<AgentRequestMessage, error::DispatcherError> build_edge_command_message(const std::string& rpc_id,
                                                                              const std::string& reply_to,
                                                                              const std::string& routing_key,
                                                                              const nlohmann::json& body);

// The edge router's own queue, named by its id and durable, bound under its id to the exchanges
// whose messages are the router's: "ctrl" (its commands) and "bootstrap" (the answer to its
// bootstrap request). The router's own broker user may not bind, so the dispatcher does it.
// Errors: AmqpError "Failed to get Edge channel: {}", "Failed to declare edge queue {}: {}",
// "Failed to bind edge queue {} to {}: {}".
boost::asio::awaitable<Result<void, error::DispatcherError>> declare_edge_queue(const services::Services& services,
                                                                               std::string edge_id);

// Deletes the queue of a removed edge router with whatever it still holds. Errors: AmqpError
// "Failed to get Edge channel: {}", "Failed to delete edge queue {}: {}".
boost::asio::awaitable<Result<void, error::DispatcherError>> delete_edge_queue(const services::Services& services,
                                                                              std::string queue);

}  // namespace ndd::publish
