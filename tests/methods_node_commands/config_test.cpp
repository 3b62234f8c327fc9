// node-config-get and node-config-set end to end: the router, each target node's command on the
// real broker, the agents' answers through the node-side reply consumer into node.config_set,
// and the one client reply once every node asked has answered.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace node_commands_test {
namespace {

using nivaro_test::NsAnswer;

json rpc_result(const std::string& rpc_id, json result) {
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json values(json oid) { return json{{"code", 1}, {"data", {{"file", "loader.conf"}, {"oid", std::move(oid)}}}}; }

std::string stored_values(const std::vector<nivaro_test::NodesideStand::Node>& of) {
  std::vector<std::string> ids;
  for (const auto& n : of) ids.push_back(std::to_string(n.id));
  return fmt::format(
      "SELECT string_agg(node_id || ':' || config_class_id || ':' || config_item_id || '=' || config_item_value, ',' "
      "ORDER BY node_id, config_item_id) FROM node.config_set WHERE node_id IN ({})",
      fmt::join(ids, ","));
}

// Each online node the database knows gets the command through its own routing key; the answers,
// handled side by side by the consumer, are all stored and all reach the client in one reply.
TEST_F(NodeCommands, NodeConfigGetAsksEachOnlineKnownNodeAndGathersEveryAnswer) {
  exec("DELETE FROM node.config_set");
  cluster_lists({listed(node(0)), listed(unused_node_id(), "not-a-known-node"), listed(node(1)),
                 listed(node(2), true, "OFFLINE"), listed(node(2).id, node(2).hostname, false, "ONLINE")});
  answer(node(0), "node-config-get", NsAnswer::result(values({{"net.a", "5"}, {"net.b", "on"}})));
  answer(node(1), "node-config-get", NsAnswer::result(values({{"net.a", "+7"}, {"net.b", "off"}})));
  const auto& req = request("node-config-get", json{{"class", kClass}, {"oid", {{"net.b", nullptr}, {"net.a", nullptr}}}});
  const auto rpc_id = req.id.to_string();

  const auto routed = route_with_replies(req, 2);
  ASSERT_TRUE(routed) << routed.error().to_string();
  EXPECT_TRUE(routed->relayed);
  const auto sent = commands(rpc_id, 2);
  ASSERT_EQ(sent.size(), 2u);
  std::set<std::int32_t> asked;
  for (const auto& [n, message] : sent) {
    asked.insert(n.id);
    EXPECT_EQ(message.exchange, "ctrl_host");
    EXPECT_EQ(message.routing_key, fmt::format("host_{}", n.id));
    EXPECT_EQ(message.properties.reply_to, reply_queue());
    EXPECT_EQ(message.properties.correlation_id, rpc_id);
    EXPECT_EQ(message.header("rpc_id"), rpc_id);
    EXPECT_EQ(message.json, (json{{"id", rpc_id},
                                  {"jsonrpc", "2.0"},
                                  {"method", "node-config-get"},
                                  {"params", {{"class", kClass}, {"file", "loader.conf"}, {"oid", {{"net.a", nullptr}, {"net.b", nullptr}}}}}}));
  }
  EXPECT_EQ(asked, (std::set<std::int32_t>{node(0).id, node(1).id}));
  for (const auto& m : received(node(2))) EXPECT_NE(m.rpc_id(), rpc_id) << "an offline or disabled node is not asked";

  EXPECT_EQ(only_client_reply(rpc_id),
            rpc_result(rpc_id, {{"code", 1},
                                {"data",
                                 {{node(0).hostname, {{"oid", {{"net.a", 5}, {"net.b", "on"}}}}},
                                  {node(1).hostname, {{"oid", {{"net.a", 7}, {"net.b", "off"}}}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(node_record(rpc_id));
  // As reported, not as the client reads them.
  EXPECT_EQ(scalar(stored_values({node(0), node(1)})),
            fmt::format("{0}:7:701=5,{0}:7:702=on,{1}:7:701=+7,{1}:7:702=off", node(0).id, node(1).id));
}

// An answer held back keeps the request open: a second answer of a node that answered, or one of
// a node never asked, changes nothing; the held answer then completes it with both nodes' data.
TEST_F(NodeCommands, NodeConfigSetCompletesWithTheLastAwaitedAnswerOnly) {
  exec("DELETE FROM node.config_set");
  cluster_lists({listed(node(0)), listed(node(1))});
  answer(node(0), "node-config-set", NsAnswer::result(values({{"net.a", "50"}})));
  // node(1) holds its answer back: the test hands it over.
  const auto& req = request("node-config-set", json::array({kClass, {{"net.a", "+050"}}, nullptr}));
  const auto rpc_id = req.id.to_string();

  const auto routed = route_with_replies(req, 1);
  ASSERT_TRUE(routed) << routed.error().to_string();
  const auto sent = commands(rpc_id, 2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& [n, message] : sent)
    EXPECT_EQ(message.json.at("params"), (json{{"class", kClass}, {"file", "loader.conf"}, {"oid", {{"net.a", 50}}}}))
        << "a numeric item's value goes as its integer";

  const auto awaiting_node1 = [&] {
    const auto record = node_record(rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nodes, 1);
    EXPECT_EQ(record->node_list, (json{{node(1).hostname, node(1).id}}));
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));
  };
  awaiting_node1();

  const json ok = rpc_result(rpc_id, values({{"net.a", "50"}}));
  EXPECT_TRUE(deliver_ns_reply(answer_of(node(0), rpc_id, ok)));
  EXPECT_TRUE(deliver_ns_reply(answer_of(node(2), rpc_id, ok)));
  awaiting_node1();

  EXPECT_TRUE(deliver_ns_reply(answer_of(node(1), rpc_id, rpc_result(rpc_id, values({{"net.a", "50"}})))));
  EXPECT_EQ(only_client_reply(rpc_id),
            rpc_result(rpc_id, {{"code", 1},
                                {"data",
                                 {{node(0).hostname, {{"oid", {{"net.a", 50}}}}},
                                  {node(1).hostname, {{"oid", {{"net.a", 50}}}}}}}}));
  const auto audits = audited(rpc_id);
  ASSERT_EQ(audits.size(), 1u) << "the request's outcome is audited once, when it completes";
  EXPECT_TRUE(audits[0].success);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(node_record(rpc_id));
  EXPECT_EQ(scalar(stored_values({node(0), node(1), node(2)})),
            fmt::format("{}:7:701=50,{}:7:701=50", node(0).id, node(1).id));
}

// Several nodes asked, some failing: the client learns of every failure and of what succeeded;
// one node asked: its error as it came.
TEST_F(NodeCommands, EveryNodesFailureReachesTheClient) {
  answer(node(0), "node-config-get", NsAnswer::error(-5, "boom"));
  answer(node(1), "node-config-get", NsAnswer::result({{"code", 0}, {"message", "refused"}}));
  answer(node(2), "node-config-get", NsAnswer::result(values({{"net.b", "x"}})));
  const auto& all = request("node-config-get", json{{"class", kClass}, {"oid", {{"net.b", nullptr}}}});
  const auto rpc_id = all.id.to_string();
  ASSERT_TRUE(route_with_replies(all, 3));
  EXPECT_EQ(only_client_reply(rpc_id),
            (json{{"id", rpc_id},
                  {"jsonrpc", "2.0"},
                  {"error",
                   {{"code", -5},
                    {"message", fmt::format("2 of 3 nodes failed; {}: boom", node(0).hostname)},
                    {"data",
                     {{"failed",
                       {{node(0).hostname, {{"code", -5}, {"message", "boom"}}},
                        {node(1).hostname, {{"code", 0}, {"message", "refused"}}}}},
                      {"succeeded", {{node(2).hostname, {{"oid", {{"net.b", "x"}}}}}}}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "-5");
  ASSERT_EQ(audited(rpc_id).size(), 1u);
  EXPECT_FALSE(audited(rpc_id)[0].success);
  EXPECT_FALSE(job_exists(rpc_id));

  const auto& one = request("node-config-get", json{{"class", kClass}, {"oid", {{"net.b", nullptr}}}, {"node_id", node(0).id}});
  const auto one_id = one.id.to_string();
  const auto requests_before = cluster_requests();
  ASSERT_TRUE(route_with_replies(one, 1));
  EXPECT_EQ(cluster_requests(), requests_before) << "a single node is not looked up in the cluster's list";
  const auto sent = commands(one_id, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.routing_key, fmt::format("host_{}", node(0).id));
  EXPECT_EQ(only_client_reply(one_id), (json{{"id", one_id}, {"jsonrpc", "2.0"}, {"error", {{"code", -5}, {"message", "boom"}}}}));
  EXPECT_EQ(journal(one_id, "process_result"), "-5");
}

// What a node reports is stored as it came (a number in decimal, a text as it is, anything else
// as its JSON text; an item the catalogue lacks is skipped); the client's copy has numeric texts
// as numbers. A request that is not synchronous is completed in the journal, and nobody is sent
// the answer.
TEST_F(NodeCommands, StoredValuesKeepTheNodesTextAndAnAsyncRequestIsOnlyJournalled) {
  exec("DELETE FROM node.config_set");
  const auto& req = request("node-config-get", json{{"class", kClass}, {"oid", {{"net.a", nullptr}}}, {"node_id", node(0).id}});
  const auto rpc_id = req.id.to_string();
  const auto routed = route(req, unrestricted(), false);
  ASSERT_TRUE(routed) << routed.error().to_string();
  ASSERT_EQ(commands(rpc_id, 1).size(), 1u);
  const json reported{{"net.a", 5}, {"net.b", {{"x", 1}}}, {"kern.c", true}, {"net.zz", "9"}};
  // "/result/code" as a text of digits is a success too.
  EXPECT_TRUE(deliver_ns_reply(answer_of(
      node(0), rpc_id, rpc_result(rpc_id, {{"code", "1"}, {"data", {{"file", "loader.conf"}, {"oid", reported}}}}))));
  EXPECT_EQ(scalar(stored_values({node(0)})),
            fmt::format("{0}:7:701=5,{0}:7:702={{\"x\":1}},{0}:7:703=true", node(0).id));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(json::parse(journal(rpc_id, "response")),
            rpc_result(rpc_id, {{"code", 1},
                                {"data",
                                 {{node(0).hostname,
                                   {{"oid", {{"net.a", 5}, {"net.b", {{"x", 1}}}, {"kern.c", true}, {"net.zz", 9}}}}}}}}));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(node_record(rpc_id));
}

}  // namespace
}  // namespace node_commands_test
