// The node-side reply suites' stand: three simulated nodes with their agents, two more rows a
// reply may name (a node whose host name is a number, two nodes sharing one host name), and a
// table of probe handlers in place of the area's rows, which record what they were handed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "callbacks/node/area.hpp"
#include "support/nodeside_stand.hpp"

namespace nodeside_test {

using nlohmann::json;
using ndd::callbacks::AgentReply;
using ndd::callbacks::Completion;
using ndd::callbacks::FlowRow;
using Outcome = nivaro_test::ReplyOutcome;

// What one probe handler saw.
struct ProbeCall {
  std::string probe;
  std::string rpc_id;
  std::string hostname;
  std::int32_t node_id = 0;
  std::optional<std::string> user_id;
  json body;
};

class Probes {
 public:
  void add(ProbeCall call);
  std::vector<ProbeCall> of(const std::string& rpc_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ProbeCall> calls_;
};
Probes& probes();

// Probe flows: "pd", "config", "software", "inventory" record and leave the records; "fail"
// records and fails; "answer" (the frame has checked the sender against the request's node-side
// record) records and answers the client.
std::span<const FlowRow> probe_routes();

// The number-named node's id (its host name is that number's text) and the shared host name.
std::int32_t numeric_node();
std::string twin_hostname();

class NsReplyTest : public nivaro_test::NodesideStand {
 protected:
  static void SetUpTestSuite();

  // A reply of `node` as its agent would send it, through the entry with the probe table.
  static Outcome reply_from(const Node& node, const std::string& rpc_id, const json& body,
                            std::optional<std::string> user_id = std::nullopt) {
    return deliver_ns_reply({.rpc_id = rpc_id, .hostname = node.hostname, .body = body.dump(), .user_id = user_id},
                            {}, probe_routes());
  }
  static json result_reply(const std::string& rpc_id, json result = {{"code", 1}}) {
    return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  }
};

}  // namespace nodeside_test
