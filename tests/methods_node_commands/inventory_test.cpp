// node-inventory and node-software-inventory end to end: the command to each target, the answers
// through the node-side reply consumer into the node tables under the node that answered, and the
// client's reply, which is an error whenever a node failed or its inventory could not be written.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace node_commands_test {
// Its own names, apart from those of the suite's other files it is compiled with.
namespace inventory_test {
namespace {

using nivaro_test::NsAnswer;

json rpc_result(const std::string& rpc_id, json result) {
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json software(json node_id, const std::string& kernvers) {
  return json{{"code", 1},
              {"data",
               {{"nodeId", std::move(node_id)},
                {"os", {{"kernvers", kernvers}, {"revision", "r1"}, {"buildid", "b1"}}},
                {"packages", json::array({{{"name", "bash-5.2.15"}}, {{"name", "curl-debug-8.9.1_1"}}, {{"name", "zsh"}}})}}}};
}

json smbios(const std::string& manufacturer) {
  return json{{"code", 1}, {"data", {{"smbios", {{"dmi", json::array({{{"type", 1}, {"manufacturer", manufacturer}}})}}}}}};
}

std::string software_rows(std::int32_t node) {
  return fmt::format(
      "SELECT (SELECT kernvers || '/' || revision || '/' || buildid FROM node.base_version WHERE node_id = {0}) || ' ' || "
      "coalesce((SELECT string_agg(pkg_id || '=' || version, ',' ORDER BY pkg_id) FROM node.version_of_pkg WHERE "
      "node_id = {0}), '')",
      node);
}

std::string smbios_rows(std::int32_t node) {
  return fmt::format(
      "SELECT coalesce(string_agg(dev_id || ':' || prop_id || '=' || prop_value, ','), '') FROM node.smbios_values "
      "WHERE node_id = {}",
      node);
}


// A trigger that fails every write of a node table for one node: a database that refuses an
// inventory.
class NodeInventories : public NodeCommands {
 protected:
  static void refuse_writes(const std::string& table, std::int32_t node) {
    exec(fmt::format(R"(
      CREATE OR REPLACE FUNCTION node.ncmd_refuse() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'refused by the test'; END $$;
      DROP TRIGGER IF EXISTS ncmd_refuse ON {0};
      CREATE TRIGGER ncmd_refuse BEFORE INSERT OR UPDATE ON {0} FOR EACH ROW WHEN (NEW.node_id = {1})
        EXECUTE FUNCTION node.ncmd_refuse();)",
                     table, node));
  }
  static void allow_writes(const std::string& table) { exec(fmt::format("DROP TRIGGER IF EXISTS ncmd_refuse ON {}", table)); }
};

TEST_F(NodeInventories, SoftwareIsStoredUnderTheNodeThatAnswered) {
  cluster_lists({listed(node(0)), listed(node(1))});
  // node(1) names no node id, as older agents do: its rows still go under its own id.
  answer(node(0), "soft-inventory", NsAnswer::result(software(node(0).id, "14.1")));
  answer(node(1), "soft-inventory", NsAnswer::result(software(nullptr, "14.2")));
  const auto& req = request("node-software-inventory", json::object());
  const auto rpc_id = req.id.to_string();
  const auto routed = route_with_replies(req, 2);
  ASSERT_TRUE(routed) << routed.error().to_string();
  const auto sent = commands(rpc_id, 2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& [n, message] : sent) {
    EXPECT_EQ(message.routing_key, fmt::format("host_{}", n.id));
    EXPECT_EQ(message.json, (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "soft-inventory"}}));
  }
  EXPECT_EQ(only_client_reply(rpc_id), rpc_result(rpc_id, {{"code", 1}, {"data", json::object()}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(scalar(software_rows(node(0).id)), "14.1/r1/b1 801=5.2.15,802=8.9.1_1");
  EXPECT_EQ(scalar(software_rows(node(1).id)), "14.2/r1/b1 801=5.2.15,802=8.9.1_1");
  EXPECT_EQ(scalar("SELECT count(*) FROM node.base_version WHERE node_id = 0"), "0");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(node_record(rpc_id));
}

// A failure is never answered as a success: an answer naming another node, an inventory the
// database refuses and a failed answer without an error member each give the client an error.
TEST_F(NodeInventories, SoftwareFailuresAreErrors) {
  struct Case {
    const char* name;
    json reply;
    bool refuse = false;
    json error;
  };
  const std::vector<Case> cases = {
      {"names another node", software(node(2).id, "9.9"), false,
       {{"code", -1}, {"message", fmt::format("nodeside answer of node {} names node {}", node(0).id, node(2).id)}}},
      {"database refuses", software(node(0).id, "9.9"), true, {{"code", -32603}, {"message", "Internal database error"}}},
      {"failed without error", json{{"code", 0}, {"message", "no pkg db"}}, false, {{"code", 0}, {"message", "no pkg db"}}},
  };
  for (const auto& c : cases) {
    exec(fmt::format("DELETE FROM node.base_version WHERE node_id IN ({}, {})", node(0).id, node(2).id));
    if (c.refuse) refuse_writes("node.base_version", node(0).id);
    answer(node(0), "soft-inventory", NsAnswer::result(c.reply));
    const auto& req = request("node-software-inventory", json::array({node(0).id}));
    const auto rpc_id = req.id.to_string();
    ASSERT_TRUE(route_with_replies(req, 1)) << c.name;
    allow_writes("node.base_version");
    EXPECT_EQ(only_client_reply(rpc_id), (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"error", c.error}})) << c.name;
    EXPECT_EQ(journal(rpc_id, "process_result"), std::to_string(c.error.at("code").get<int>())) << c.name;
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM node.base_version WHERE node_id IN ({}, {})", node(0).id,
                                 node(2).id)),
              "0")
        << c.name;
    EXPECT_FALSE(job_exists(rpc_id)) << c.name;
  }
}

TEST_F(NodeInventories, ASingleNodesInventoryIsStoredAndAnsweredWithoutData) {
  exec(fmt::format("DELETE FROM node.smbios_values WHERE node_id = {}", node(1).id));
  answer(node(1), "inventory", NsAnswer::result(smbios("ACME")));
  const auto& req = request("node-inventory", json::array({node(1).id, "smbios"}));
  const auto rpc_id = req.id.to_string();
  ASSERT_TRUE(route_with_replies(req, 1));
  const auto sent = commands(rpc_id, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first.id, node(1).id);
  EXPECT_EQ(sent[0].second.routing_key, fmt::format("host_{}", node(1).id));
  EXPECT_EQ(sent[0].second.json,
            (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "inventory"}, {"params", {{"dev_type", "smbios"}}}}));
  EXPECT_EQ(only_client_reply(rpc_id), rpc_result(rpc_id, {{"code", 1}, {"data", json::object()}}));
  EXPECT_EQ(scalar(smbios_rows(node(1).id)), "1:901=ACME");
  EXPECT_FALSE(node_record(rpc_id));
}

// Every node's inventory is written as its answer arrives; the client hears of each node, and of
// the one whose inventory the database refused as a failure.
TEST_F(NodeInventories, AClusterWideInventoryAnswersForEveryNode) {
  for (const auto& n : nodes()) exec(fmt::format("DELETE FROM node.smbios_values WHERE node_id = {}", n.id));
  answer(node(0), "inventory", NsAnswer::result(smbios("A0")));
  answer(node(1), "inventory", NsAnswer::result(smbios("A1")));
  answer(node(2), "inventory", NsAnswer::result(smbios("A2")));
  const auto& all = request("node-inventory", json::object());
  const auto rpc_id = all.id.to_string();
  ASSERT_TRUE(route_with_replies(all, 3));
  for (const auto& [n, message] : commands(rpc_id, 3))
    EXPECT_EQ(message.json.at("params"), json::object()) << "every kind of device";
  EXPECT_EQ(only_client_reply(rpc_id),
            rpc_result(rpc_id, {{"code", 1},
                                {"data", {{"node", {{node(0).hostname, 1}, {node(1).hostname, 1}, {node(2).hostname, 1}}}}}}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(scalar(smbios_rows(node(i).id)), fmt::format("1:901=A{}", i));

  refuse_writes("node.smbios_values", node(1).id);
  answer(node(2), "inventory", NsAnswer::error(-7, "no ses"));
  const auto& again = request("node-inventory", json{{"node_id", nullptr}, {"dev_type", nullptr}});
  const auto again_id = again.id.to_string();
  ASSERT_TRUE(route_with_replies(again, 3));
  allow_writes("node.smbios_values");
  EXPECT_EQ(only_client_reply(again_id),
            (json{{"id", again_id},
                  {"jsonrpc", "2.0"},
                  {"error",
                   {{"code", -32603},
                    {"message", fmt::format("2 of 3 nodes failed; {}: Internal database error", node(1).hostname)},
                    {"data",
                     {{"failed",
                       {{node(1).hostname, {{"code", -32603}, {"message", "Internal database error"}}},
                        {node(2).hostname, {{"code", -7}, {"message", "no ses"}}}}},
                      {"succeeded", {{"node", {{node(0).hostname, 1}, {node(1).hostname, 0}}}}}}}}}}));
  EXPECT_EQ(journal(again_id, "process_result"), "-32603");
  EXPECT_FALSE(job_exists(again_id));
}

}  // namespace
}  // namespace inventory_test
}  // namespace node_commands_test
