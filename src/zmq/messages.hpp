// The JSON messages exchanged with the cluster management service: the status and command
// requests, the reply envelope, and the node and service list elements, with the strict readers
// of a reply (exactly one frame of UTF-8, one JSON value, typed fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "nivaro_zmq/req_client.hpp"

namespace ndd::zmq {

// A status request: written {"call", "cmd", "request_id"} in that order.
struct ClusterRequest {
  std::string call;  // "node" or "service"
  std::string cmd;   // "status", or "list" for the node list
  std::string request_id;

  bool operator==(const ClusterRequest&) const = default;
};

// A command request: {"call", "cmd", "requestId"} then `id`, `nodeId`, `serviceName`, each only
// when set (never written as null).
struct ClusterCommandRequest {
  std::string call;  // "node" or "service"
  std::string cmd;   // "enable", "disable", "start" or "stop"
  std::string request_id;
  std::optional<std::int32_t> id;       // the node a node command applies to
  std::optional<std::int32_t> node_id;  // the node a service is started on
  std::optional<std::string> service_name;

  bool operator==(const ClusterCommandRequest&) const = default;
};

// The reply envelope. An empty string in `error` or `error_message` is present, not absent.
struct ClusterResponse {
  std::optional<nlohmann::json> response;  // absent or JSON null: no payload
  std::optional<std::string> error;
  std::optional<std::string> error_message;  // "errorMessage" on the wire

  bool operator==(const ClusterResponse&) const = default;
};

struct NodeStatus {
  std::int32_t id = 0;
  std::string nodename;
  bool enabled = false;
  std::string state;

  bool operator==(const NodeStatus&) const = default;
};

struct ServiceStatus {
  std::string name;
  bool enabled = false;
  std::string state;
  std::optional<std::int32_t> run_node;

  // The cluster manager's run node for a service that runs nowhere.
  static constexpr std::int32_t kNowhere = 1024;
  // The node the service runs on; none when it runs nowhere.
  std::optional<std::int32_t> running_node() const {
    return run_node && *run_node != kNowhere ? run_node : std::nullopt;
  }

  bool operator==(const ServiceStatus&) const = default;
};

// Compact JSON text, keys in the order above; never fails.
std::string to_json_text(const ClusterRequest& request);
std::string to_json_text(const ClusterCommandRequest& request);

// The reply as text: exactly one frame ("Message must have only 1 frame to convert to String")
// of valid UTF-8 ("Could not parse string from message").
Result<std::string, std::string> reply_text(const nivaro_zmq::Message& reply);

// One JSON value (surrounding white space allowed), an object with the keys `response`, `error`
// and `errorMessage` (others skipped, a repeated one refused) or an array of exactly those three;
// `error` and `errorMessage` must be strings or null. The error is the reader's text.
Result<ClusterResponse, std::string> read_cluster_response(std::string_view text);

// `response` read as a list: a JSON array whose every element is an object with the fields (or
// an array of exactly four values in field order); integers within the signed 32-bit range. The
// first bad element fails the whole list with the reader's text.
Result<std::vector<NodeStatus>, std::string> read_node_list(const nlohmann::json& response);
Result<std::vector<ServiceStatus>, std::string> read_service_list(const nlohmann::json& response);

// A node that may be given work: enabled and in state "ONLINE" exactly.
bool is_usable(const NodeStatus& node) noexcept;

}  // namespace ndd::zmq
