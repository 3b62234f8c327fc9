// What the four node-side methods (and host-inventory) do before any agent answers: the refusals,
// a request with no node to ask, and a node that cannot be reached.
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "services/services.hpp"

namespace node_commands_test {
namespace {


class NodeRequests : public NodeCommands {
 protected:
  // Checks that a request which ended inside the router left no job, no node-side record and no
  // command at any of the stand's nodes. The messages are filtered by `rpc_id` because the agents
  // may still hold commands of earlier requests.
  void expect_untouched(const std::string& rpc_id, const std::string& name) {
    EXPECT_FALSE(job_exists(rpc_id)) << name;
    EXPECT_FALSE(node_record(rpc_id)) << name;
    for (const auto& n : nodes())
      for (const auto& m : received(n)) EXPECT_NE(m.rpc_id(), rpc_id) << name << ": a command went out";
  }
};

// Each row breaks one rule of one method and expects its code and text. The scoped rows carry
// params that are otherwise acceptable, so the -403 can come from the caller's grants alone.
TEST_F(NodeRequests, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    int code;
    std::string message;  // empty: not compared
    // True routes the request with grants limited to one VDC instead of unrestricted ones.
    bool scoped = false;
  };
  // The id is put into the expected text at run time, since the stand picks an id that no node
  // uses.
  const std::string unknown = std::to_string(unused_node_id());
  const std::vector<Case> cases = {
      {"scoped caller", "node-config-get", json{{"class", kClass}, {"oid", json::object()}}, -403, "Access denied", true},
      {"scoped caller", "node-inventory", json::object(), -403, "Access denied", true},
      {"scoped caller", "node-software-inventory", json::object(), -403, "Access denied", true},
      {"class 0", "node-config-get", json{{"class", 0}, {"oid", json::object()}}, -32602, ""},
      {"oid a text", "node-config-get", json{{"class", kClass}, {"oid", "net.a"}}, -23108, "oid param has wrong type"},
      {"bad name", "node-config-get", json{{"class", kClass}, {"oid", {{"Net.a", 1}}}}, -23121, "Bad oid name"},
      {"unknown item", "node-config-get", json{{"class", kClass}, {"oid", {{"net.zz", 1}}}}, -23122,
       "unsupported oid: net.zz"},
      {"other class", "node-config-get", json{{"class", 8}, {"oid", {{"kern.c", 1}}}}, -23123,
       "oid kern.c has no configuration class 8"},
      {"two files", "node-config-get", json{{"class", kClass}, {"oid", {{"net.a", 1}, {"kern.c", 1}}}}, -23128,
       "oids kern.c and net.a belong to different configuration files"},
      {"above maximum", "node-config-set", json{{"class", kClass}, {"oid", {{"net.a", 101}}}}, -23125,
       "numeric value of oid net.a (101) above maximum (100)"},
      {"not an integer", "node-config-set", json{{"class", kClass}, {"oid", {{"net.a", "abc"}}}}, -23126,
       "numeric value of oid net.a is not an integer"},
      {"a line break", "node-config-set", json{{"class", kClass}, {"oid", {{"net.b", "1\nkern.c=1"}}}}, -23127,
       "value of oid net.b holds a control character"},
      {"not scalar", "node-config-set", json{{"class", kClass}, {"oid", {{"net.b", json::array({1})}}}}, -23120,
       "oid param net.b is not scalar"},
      {"unknown node", "node-config-set", json{{"class", kClass}, {"oid", {{"net.b", "x"}}}, {"node_id", unused_node_id()}},
       -23140, "Unknown node " + unknown},
      {"dev_type", "node-inventory", json{{"dev_type", "SES"}}, -23203, "dev_type param has an unsupported value"},
      {"unknown node", "node-inventory", json{{"node_id", unused_node_id()}}, -23140, "Unknown node " + unknown},
      {"node 0", "node-inventory", json{{"node_id", 0}}, -32602, ""},
      {"empty array", "node-software-inventory", json::array(), -32602,
       "invalid length 0, expected struct Params with 1 element"},
      {"unknown node", "node-software-inventory", json::array({unused_node_id()}), -23140, "Unknown node " + unknown},
  };
  for (const auto& c : cases) {
    // Method and case together, as case names such as "unknown node" are used for several methods.
    const std::string name = fmt::format("{} {}", c.method, c.name);
    const auto& req = request(c.method, c.params);
    const auto routed = route(req, c.scoped ? scoped_to_vdc(5) : unrestricted());
    ASSERT_FALSE(routed) << name;
    EXPECT_EQ(code_of(routed.error()), c.code) << name << ": " << routed.error().to_string();
    // Rows with an empty message check the code alone; here that is the range failures behind
    // -32602.
    if (!c.message.empty()) EXPECT_EQ(message_of(routed.error()), c.message) << name;
    expect_untouched(req.id.to_string(), name);
  }
}

// The feature switched off, and (for the requests of every node) the cluster's node list that
// cannot be had: each method's own refusal, nothing written.
TEST_F(NodeRequests, EachMethodHasItsFeatureAndClusterRefusals) {
  // `disabled` and `no_cluster` are the codes for the two refusals. They differ between the config
  // methods and the two inventories, while the text for the disabled feature is the same for all
  // four.
  struct Case {
    const char* method;
    json params;
    int disabled;
    int no_cluster;
    const char* no_cluster_message;
  };
  const std::vector<Case> cases = {
      {"node-config-get", json{{"class", kClass}, {"oid", {{"net.b", nullptr}}}}, -23110, -23133,
       "Can't get 'node status' from cluster-management; Can't get config"},
      {"node-config-set", json{{"class", kClass}, {"oid", {{"net.b", "y"}}}}, -23110, -23133,
       "Can't get 'node status' from cluster-management; Can't get config"},
      {"node-inventory", json::object(), -23201, -23202,
       "Can't get 'node status' from cluster-management; Can't initiate inventory"},
      {"node-software-inventory", json::object(), -43201, -43202,
       "Can't get 'node status' from cluster-management; Can't initiate inventory"},
  };
  for (const auto& c : cases) {
    // The option is shared by the whole stand, so it is set back right after routing and before
    // the first ASSERT; a failing assertion would otherwise leave the feature off for later tests.
    services().cluster_options.node_config_management = 0;
    const auto& off = request(c.method, c.params);
    auto routed = route(off);
    services().cluster_options.node_config_management = 1;
    ASSERT_FALSE(routed) << c.method;
    EXPECT_EQ(code_of(routed.error()), c.disabled) << c.method;
    EXPECT_EQ(message_of(routed.error()), "Node config management was not enabled") << c.method;
    expect_untouched(off.id.to_string(), c.method);

    // A text that is no node list makes the lookup of the nodes fail. The params name no node,
    // which is why these requests need the cluster's list.
    cluster_answers("this is no node list");
    const auto& lost = request(c.method, c.params);
    routed = route(lost);
    ASSERT_FALSE(routed) << c.method;
    EXPECT_EQ(code_of(routed.error()), c.no_cluster) << c.method;
    EXPECT_EQ(message_of(routed.error()), c.no_cluster_message) << c.method;
    expect_untouched(lost.id.to_string(), c.method);
    // Gives the stand a readable list again, so the next method starts from a working cluster.
    cluster_lists({listed(node(0))});
  }
}

// No node to ask: nobody would ever answer, so the request is answered at once with what its
// gathering would give for no node, and nothing waits for a time-out.
TEST_F(NodeRequests, ARequestWithNoNodeToAskIsAnsweredAtOnce) {
  // Three reasons not to ask a node: it is enabled but OFFLINE, it is disabled, or its id is not
  // in the node table. No target is left.
  cluster_lists({listed(node(0), true, "OFFLINE"), listed(node(1), false), listed(unused_node_id(), "not-a-known-node")});
  struct Case {
    const char* method;
    json params;
    json data;
  };
  // The empty answer keeps the shape of a gathered one: node-inventory has a "node" object with no
  // entries, the others a bare empty object. host-inventory stands last because the loop replaces
  // the cluster list for it.
  const std::vector<Case> cases = {
      {"node-config-get", json{{"class", kClass}, {"oid", {{"net.b", nullptr}}}}, json::object()},
      {"node-config-set", json{{"class", kClass}, {"oid", {{"net.b", "z"}}}}, json::object()},
      {"node-inventory", json::object(), json{{"node", json::object()}}},
      {"node-software-inventory", json::object(), json::object()},
      {"host-inventory", json::object(), json::object()},
  };
  // For host-inventory node(2) is listed as "online" in lower case and still counts as not online,
  // so the state is compared with its case.
  for (const auto& c : cases) {
    // host-inventory asks the VM agent of every online node, known or not.
    if (std::string_view(c.method) == "host-inventory")
      cluster_lists({listed(node(0), true, "OFFLINE"), listed(node(1), false), listed(node(2), true, "online")});
    const auto& req = request(c.method, c.params);
    const auto routed = route(req);
    ASSERT_TRUE(routed) << c.method << ": " << routed.error().to_string();
    // Not relayed and with a result present: the reply is complete when the router returns, and no
    // later message is awaited.
    EXPECT_FALSE(routed->relayed) << c.method;
    ASSERT_TRUE(routed->result) << c.method;
    EXPECT_EQ(*routed->result, (json{{"code", 1}, {"data", c.data}})) << c.method;
    expect_untouched(req.id.to_string(), c.method);
  }
}

// Two node rows that carry one host name: a reply under that name cannot be told to be either's,
// so neither is ever asked, named or listed online (else the request would wait for its time-out).
TEST_F(NodeRequests, ANodeWhoseHostNameAnotherNodeCarriesIsNeverAsked) {
  // Two ids just below the unused one, so that id itself stays free for the other tests. The
  // address ends in id - first + 1, giving .1 and .2 for the two rows.
  const std::int32_t first = unused_node_id() - 2, second = unused_node_id() - 1;
  const std::string twin = node(0).hostname + "-twin";
  for (const auto id : {first, second})
    exec(fmt::format("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({}, '{}', '10.78.1.{}')", id, twin,
                     id - first + 1));
  cluster_lists({listed(first, twin), listed(second, twin)});
  const std::vector<std::pair<const char*, json>> cases = {
      {"node-config-get", json{{"class", kClass}, {"oid", {{"net.b", nullptr}}}}},
      {"node-inventory", json::object()},
      {"node-software-inventory", json::object()},
  };
  // Each method is tried twice: for every online node, where the twins are passed over and the
  // empty answer comes at once, and for one twin by id, where the request is refused.
  for (const auto& [method, params] : cases) {
    const auto& all = request(method, params);
    const auto listed_online = route(all);
    ASSERT_TRUE(listed_online) << method << ": " << listed_online.error().to_string();
    EXPECT_FALSE(listed_online->relayed) << method << ": answered at once, nobody asked";
    expect_untouched(all.id.to_string(), method);

    // Adds node_id to the same params; the twin exists in the table, yet it is refused with the
    // text of an unknown node.
    json named = params;
    named["node_id"] = first;
    const auto& one = request(method, named);
    const auto refused = route(one);
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(code_of(refused.error()), -23140) << method;
    EXPECT_EQ(message_of(refused.error()), fmt::format("Unknown node {}", first)) << method;
    expect_untouched(one.id.to_string(), method);
  }
  // Takes the twin rows out again, as the node table is shared with the tests that follow.
  exec(fmt::format("DELETE FROM node.node WHERE id IN ({}, {})", first, second));
}

// A target whose agent takes no command fails the request at once, and its records go: the
// answer of the node reached before it finds no request and is kept as an orphan, never a
// second reply.
TEST_F(NodeRequests, ANodeThatCannotBeReachedFailsTheRequestAndLeavesNoRecords) {
  // The ghost is a known node with a host name of its own and is listed online, so it passes the
  // checks that drop other nodes; it fails only when its command finds no agent.
  const std::string ghost = node(0).hostname + "-noagent";
  exec(fmt::format("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({}, '{}', '10.78.0.1') "
                   "ON CONFLICT DO NOTHING",
                   unused_node_id(), ghost));
  // node(0) stands first in the list, so its command is already out when the one to the ghost
  // fails.
  cluster_lists({listed(node(0)), listed(unused_node_id(), ghost)});
  // node(0) gets its command first; its answer is handed over once the request has failed.
  const auto& req = request("node-inventory", json::object());
  const auto rpc_id = req.id.to_string();
  const auto routed = route(req);
  ASSERT_FALSE(routed);
  EXPECT_EQ(code_of(routed.error()), -32603);
  // The error names the routing key of the ghost, which tells which of the two commands could not
  // be sent.
  EXPECT_NE(routed.error().to_string().find(fmt::format("host_{}", unused_node_id())), std::string::npos)
      << routed.error().to_string();
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(node_record(rpc_id));
  // Proves that node(0) was asked before the failure, which makes the late answer below a real
  // possibility.
  ASSERT_EQ(commands(rpc_id, 1).size(), 1u);
  // The late answer is taken by the consumer without an error, although the job it belongs to has
  // gone.
  EXPECT_TRUE(deliver_ns_reply(
      answer_of(node(0), rpc_id, json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}})));
  EXPECT_EQ(orphans(rpc_id), (std::vector<std::string>{"NS_REPLY: no JobStore"}));
  EXPECT_TRUE(no_client_reply(rpc_id));
  exec(fmt::format("DELETE FROM node.node WHERE id = {}", unused_node_id()));
}

}  // namespace
}  // namespace node_commands_test
