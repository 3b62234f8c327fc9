// The stand of the node command suites: simulated node-side agents on the real broker (three
// nodes of the suite's own), the node-side reply area behind the real consumer loop, a cluster
// management service played over ZeroMQ, the suite's configuration catalogue and package rows,
// and requests routed as the road routes them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "stores/node.hpp"
#include "support/nodeside_stand.hpp"

namespace node_commands_test {

using nlohmann::json;
using Routed = ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>;

// Catalogue of the suite: class 7 ("loader"); net.a numeric 1..100 and net.b text, both in
// loader.conf; kern.c in sysctl.conf.
inline constexpr int kClass = 7;

class NodeCommands : public nivaro_test::NodesideStand {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  static std::string prepare();

  // One entry of the cluster manager's node list.
  static json listed(std::int32_t id, const std::string& name, bool enabled = true, const std::string& state = "ONLINE");
  static json listed(const Node& node, bool enabled = true, const std::string& state = "ONLINE") {
    return listed(node.id, node.hostname, enabled, state);
  }
  // The cluster manager's answer for the rest of the test: these entries, or a text as it is.
  static void cluster_lists(std::vector<json> entries);
  static void cluster_answers(std::string text);
  static std::size_t cluster_requests();

  static ndd::auth::CallerGrants unrestricted();
  static ndd::auth::CallerGrants scoped_to_vdc(std::int32_t vdc);

  // A request of `method` with its open journal row, kept for the suite.
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, std::optional<json> params);
  // The request routed as the road routes it (sync, the client's reply queue).
  static Routed route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants = unrestricted(),
                      bool sync = true);
  // The same while the reply consumer runs, until `replies` replies went through it.
  static Routed route_with_replies(const ndd::jsonrpc::JsonRpcRequest& request, std::size_t replies,
                                   const ndd::auth::CallerGrants& grants = unrestricted());

  static std::optional<ndd::stores::NodeRecord> node_record(const std::string& rpc_id);
  // The one client reply of `rpc_id` (fails the test unless there is exactly one).
  static json only_client_reply(const std::string& rpc_id);
  // A node-side agent's answer to `rpc_id` as `node` would send it.
  static ReplyMessage answer_of(const Node& node, const std::string& rpc_id, const json& reply);

  static int code_of(const ndd::error::DispatcherError& e);
  static std::string message_of(const ndd::error::DispatcherError& e);
};

}  // namespace node_commands_test
