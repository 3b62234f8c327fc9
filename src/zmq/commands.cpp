/*
 * Turns a cluster action into the command that carries it out. One table gives each action its
 * method name and its call and cmd words; cluster_action_request adds the values that action
 * needs, and run_cluster_action sends the result. The node id is parsed before anything is sent,
 * so a bad one costs no connection.
 */
#include "zmq/commands.hpp"

#include <cstdint>

#include "core/integer.hpp"
#include "error/cluster.hpp"
#include "zmq/cluster.hpp"

namespace ndd::zmq {

using error::ClusterError;
using error::DispatcherError;

namespace {

struct ActionRow {
  ClusterAction action;
  std::string_view method;
  std::string_view call;
  std::string_view cmd;
};

// A new action needs a row here as well as a case in cluster_action_request; without the row,
// row_of would give it the words of NodeEnable.
constexpr ActionRow kActions[] = {
    {ClusterAction::NodeEnable, "cluster-node-enable", "node", "enable"},
    {ClusterAction::NodeDisable, "cluster-node-disable", "node", "disable"},
    {ClusterAction::ServiceStart, "cluster-service-start", "service", "start"},
    {ClusterAction::ServiceStop, "cluster-service-stop", "service", "stop"},
    {ClusterAction::ServiceEnable, "cluster-service-enable", "service", "enable"},
    {ClusterAction::ServiceDisable, "cluster-service-disable", "service", "disable"},
};

const ActionRow& row_of(ClusterAction action) {
  for (const auto& r : kActions)
    if (r.action == action) return r;
  // Not reached for the six enumerators, since each has a row.
  return kActions[0];
}

}  // namespace

std::string_view cluster_action_method(ClusterAction action) noexcept { return row_of(action).method; }

Result<ClusterCommandRequest, DispatcherError> cluster_action_request(ClusterAction action, std::string request_id,
                                                                     std::string_view node_id,
                                                                     std::string service_name) {
  const auto& row = row_of(action);
  // The last three members start unset, and to_json_text writes only those that the switch fills
  // in.
  ClusterCommandRequest out{std::string(row.call), std::string(row.cmd), std::move(request_id), {}, {}, {}};
  switch (action) {
    case ClusterAction::NodeEnable:
    case ClusterAction::NodeDisable: {
      // Text such as abc is refused, and so is 3000000000, which does not fit in 32 bits.
      auto id = core::parse_int<std::int32_t>(node_id);
      if (!id) return unexpected(ClusterError::ClusterNodeActionBadNodeId());
      out.id = *id;
      break;
    }
    // The one service command that names a node. The number goes out as nodeId here, while the
    // node commands send it as id.
    case ClusterAction::ServiceStart: {
      auto id = core::parse_int<std::int32_t>(node_id);
      if (!id) return unexpected(ClusterError::ClusterServiceStartBadNodeId());
      out.node_id = *id;
      out.service_name = std::move(service_name);
      break;
    }
    // The node id is not even parsed for these, so unreadable text in it does not fail the
    // command.
    case ClusterAction::ServiceStop:
    case ClusterAction::ServiceEnable:
    case ClusterAction::ServiceDisable:
      out.service_name = std::move(service_name);
      break;
  }
  return out;
}

// The strings are taken by value so that they live in the coroutine's frame; the view made of
// node_id is used up before the first suspension.
boost::asio::awaitable<Result<nlohmann::json, DispatcherError>> run_cluster_action(const config::Config& config,
                                                                                   ClusterAction action,
                                                                                   std::string request_id,
                                                                                   std::string node_id,
                                                                                   std::string service_name) {
  auto request = cluster_action_request(action, std::move(request_id), node_id, std::move(service_name));
  if (!request) co_return unexpected(std::move(request.error()));
  co_return co_await send_cluster_command(config, std::move(*request));
}

}  // namespace ndd::zmq
