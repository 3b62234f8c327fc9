// Commands to the VM agents: the direct exchange "VM_xchange" of the VM agents' virtual host, one
// node's queue ("node_NN") or named queues (node and pool queues, one message each), replies on
// the instance's VM reply queue (amqp/reply_queues.hpp) or the caller's, no headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
namespace ndd::zmq {
struct NodeStatus;
}

namespace ndd::publish {

inline constexpr std::string_view kVmLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::vm";

// How a command to one node's VM agent reads when it cannot go out (the routing key, then the
// client's text); it names vm-set whatever the command's method.
inline constexpr PublishTexts kViNodeTexts{"Failed to get v4_vi channel: {}",
                                           "Failed to publish vm-set to v4_VI node queue {}: {}"};

// Sends `body` (the caller's JSON-RPC request) to the VM agent of `node_id` (1 or more), routing
// key "node_NN". Errors: AmqpError "Failed to publish vm-set to v4_VI node queue: invalid node id
// {}", SerializationError, AmqpError "Failed to get v4_vi channel: {}", "Failed to publish vm-set
// to v4_VI node queue {}: {}" (routing key; also when no queue takes it). The texts name vm-set
// whatever the body's method.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_vi_node_queue(
    const services::Services& services, std::string rpc_id, std::string reply_to, const nlohmann::json& body,
    std::int32_t node_id, Deadline deadline = std::nullopt);

// The command `body` to the VM agent of `node_id` as publish_to_vi_node_queue sends it, for the
// handler frame's relay: exchange "VM_xchange", routing key "node_NN", the rpc_id as correlation
// id, reply_to this instance's VM reply queue, no headers. Errors: AmqpError "Failed to publish
// vm-set to v4_VI node queue: invalid node id {}", SerializationError.
Result<AgentRequestMessage, error::DispatcherError> vi_node_message(const config::Config& config, std::int32_t node_id,
                                                                   std::string rpc_id, const nlohmann::json& body);

// Why a fan-out did not reach every queue. The commands counted in `sent` went out and their
// answers will come under the call's rpc_id; the queues in `unsent` got nothing.
struct ViFanOutError {
  std::uint32_t sent = 0;
  // The first failure: SerializationError, AmqpError "Failed to get v4_vi channel: {}" or
  // "Failed to publish to v4_VI queue {}: {}" (queue name).
  error::DispatcherError error;
  std::vector<std::string> unsent;  // in the order given
};

// Sends one command per queue, in the order given, each body built by build_vi_queue_request;
// all carry the same rpc_id and reply-to. Success is the number sent (the number of queues). A
// queue that takes no command (none bound under its name) or a command the broker refuses costs
// only that queue: the others are still sent. A failure that concerns every command (no channel,
// the connection lost, `deadline` passed) stops the fan-out there. `deadline` bounds the whole
// call. An empty list sends nothing but still fails when no channel of the pool can be had.
boost::asio::awaitable<Result<std::uint32_t, ViFanOutError>> publish_to_vi_queue(
    const services::Services& services, std::string rpc_id, std::string reply_to, std::string method,
    std::vector<std::string> queues, bool pool_agnostic, Deadline deadline = std::nullopt);

// {"id": rpc_id, "jsonrpc": "2.0", "method": method, "params": {} when pool-agnostic, else
// {"pool_name": the queue name without a leading "v4_pool_z"}}.
nlohmann::json build_vi_queue_request(std::string_view rpc_id, std::string_view method, std::string_view queue,
                                      bool pool_agnostic);

// The ids of the usable nodes (enabled, state exactly "ONLINE") in the order listed, duplicates
// kept. Ids below 1 are no nodes and are left out.
std::vector<std::uint32_t> collect_online_node_ids_unsigned(const std::vector<zmq::NodeStatus>& nodes);

// The queue of a node's VM agent: "node_" and the id padded to two digits ("node_07").
std::string vi_node_queue(std::uint32_t node_id);

}  // namespace ndd::publish
