// What the node configuration and inventory methods share: the nodes a request goes to, and the
// pending records and commands of one request to them. Every target is a known node, sent to
// through its own routing key and counted; the reply area crosses each one off as it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::methods::node {

struct NodeTarget {
  std::int32_t id = 0;
  std::string hostname;  // the node's host name in node.node, which its replies carry

  friend bool operator==(const NodeTarget&, const NodeTarget&) = default;
};

// The targets of one request. With `node_id`: that node alone, which must be a known node
// (NodeUnknown); the cluster management service is not asked. Without: every node its list gives
// enabled and exactly "ONLINE", once each, in the order listed; a node that is not known is left
// out with a WARN. A known node has a row of its id with a host name no other row carries: the
// reply area takes no other node's reply. `cluster_unavailable` when the list cannot be had;
// DatabaseError when the node rows cannot be read.
boost::asio::awaitable<Result<std::vector<NodeTarget>, error::DispatcherError>> resolve_node_targets(
    frame::RouteContext& ctx, std::optional<std::int32_t> node_id, error::DispatcherError cluster_unavailable);

// The records of one request besides what relay_to_targets fills in.
struct NodesideRequest {
  std::string method;  // the client method, the method of both records
  nlohmann::json params = nlohmann::json::object();    // the node-side record's params
  nlohmann::json response = nlohmann::json::object();  // where the replies are gathered
  nlohmann::json body;                                 // the command, the same to every target
  std::optional<std::int32_t> single_node;
};

// The rest of a node-side method once its own checks passed: the targets (resolve_node_targets with
// `node_id`), for a request of every node the DEBUG line "Requesting clusterwide <subject>: awaiting
// for <n> replies", then with no target `no_target` at once (nothing stored or sent), else the
// records and commands (relay_to_targets), INFO "<method>: rpc_id=<id> → relayed" and Relayed.
boost::asio::awaitable<frame::MethodResult> relay_nodeside_request(
    frame::RouteContext& ctx, NodesideRequest request, std::optional<std::int32_t> node_id,
    error::DispatcherError cluster_unavailable, std::string_view subject, nlohmann::json no_target);

// Stores the node-side record (node_list: {host name: node id} of the targets still to answer,
// nodes: the number of targets) and the job (node_list: the targets' host names, for the sender
// check of the replies), then sends the command to each target (RouteContext::relay of a FanOut).
// `targets` must not be empty.
boost::asio::awaitable<Result<std::uint32_t, error::DispatcherError>> relay_to_targets(
    frame::RouteContext& ctx, NodesideRequest request, const std::vector<NodeTarget>& targets);

}  // namespace ndd::methods::node
