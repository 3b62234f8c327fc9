// The six cluster management methods, each one command to the cluster management service:
// nodes enabled and disabled, services started, stopped, enabled and disabled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "zmq/messages.hpp"

namespace ndd::zmq {

enum class ClusterAction { NodeEnable, NodeDisable, ServiceStart, ServiceStop, ServiceEnable, ServiceDisable };

// The client method of an action, e.g. "cluster-node-enable"; its handler logs
// "<method> REQ by UID {}" before it runs the action.
std::string_view cluster_action_method(ClusterAction action) noexcept;

// The action's command. `node_id` (node commands: `id`; service start: `nodeId`) arrives as text
// and must read as a signed 32-bit decimal integer, else Cluster(ClusterNodeActionBadNodeId) or
// Cluster(ClusterServiceStartBadNodeId), "Bad node_ID param value". `service_name` goes to the
// service commands unchanged. Values an action does not use are ignored.
Result<ClusterCommandRequest, error::DispatcherError> cluster_action_request(ClusterAction action,
                                                                            std::string request_id,
                                                                            std::string_view node_id,
                                                                            std::string service_name);

// Builds the command (nothing is sent when that fails) and sends it with send_cluster_command.
// `request_id` is the text of the client request's UUID.
boost::asio::awaitable<Result<nlohmann::json, error::DispatcherError>> run_cluster_action(
    const config::Config& config, ClusterAction action, std::string request_id, std::string node_id,
    std::string service_name);

}  // namespace ndd::zmq
