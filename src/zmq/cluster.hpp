// The cluster peer link: node and service status and service commands, asked of the cluster
// management service over ZeroMQ request/reply. Every exchange opens its own connection and REQ
// socket, carries one request and one reply under one deadline (ZMQ_RECEIVE_TIMEOUT from its
// start, covering connect, send and receive), and closes it. Nothing is cached or retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "zmq/messages.hpp"

namespace ndd::zmq {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::zmq::cluster";

// "tcp://" + CLUSTER_MANAGEMENT_IP + ":" + CLUSTER_MANAGEMENT_PORT.
std::string cluster_endpoint(const config::Config& config);

// "dispatcher_" and the next value of the process-wide exchange counter (0 first), taken in one
// atomic step: no two exchanges of a process share a routing identity.
std::string next_exchange_identity();

// The status queries. Errors: AmqpError "ZMQ connect failed: …", "ZMQ request failed: …"
// ("… deadline has elapsed" for a silent peer), "ZMQ error: …" (the service reported `error`,
// else `errorMessage`), "ZMQ response is empty"; SerializationError for a reply that cannot be
// read; ConfigError for a negative ZMQ_RECEIVE_TIMEOUT (start-up refuses one).
boost::asio::awaitable<Result<std::vector<NodeStatus>, error::DispatcherError>> query_node_status(
    const config::Config& config, std::string request_id);
// The reply's `response` as it came (any JSON but null).
boost::asio::awaitable<Result<nlohmann::json, error::DispatcherError>> query_node_list(const config::Config& config,
                                                                                        std::string request_id);
boost::asio::awaitable<Result<std::vector<ServiceStatus>, error::DispatcherError>> query_service_status(
    const config::Config& config, std::string request_id);

// The run node of the first listed service named "zpool_" + pool exactly; none when it is not
// listed or runs nowhere. The service query's error is passed on unchanged.
boost::asio::awaitable<Result<std::optional<std::int32_t>, error::DispatcherError>> node_of_pool(
    const config::Config& config, std::string pool);

// One management command. The service's answer is judged by `error` and `errorMessage`: either
// present fails with Cluster(ClusterZmqError("Error: <error>; <errorMessage>")), an absent one
// written as empty. Success is the reply's `response`, or {} when it has none.
boost::asio::awaitable<Result<nlohmann::json, error::DispatcherError>> send_cluster_command(
    const config::Config& config, ClusterCommandRequest request);

}  // namespace ndd::zmq
