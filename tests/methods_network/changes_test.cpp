// nets-create and nets-delete end to end: the router, two network agents played on the real broker
// (bound to the fanout "ctrl" of net_vhost), the cluster manager played over ZeroMQ, a migrated
// database and request stores; the agents' answers through the network agents' reply area, which
// answers the client once. Then the dispatcher's own commands: an inventory round's request and
// replies, and the reports of bootstrapped nodes.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "background/async_timeout.hpp"
#include "background/net_inventory.hpp"
#include "callbacks/network/area.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/testing.hpp"
#include "road/recovery_pass.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/grants.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace network_changes_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

constexpr const char* kNetHost = "net_vhost";
constexpr const char* kVmHost = "Nivaro_VM";
// These names have to match in three places: the node rows seeded below, the cluster manager's
// list and the hostname in the agents' replies.
constexpr const char* kNodeA = "nc-9371a";
constexpr const char* kNodeB = "nc-9371b";

// Guards cluster_answer, which the tests write and the cluster peer's callback reads.
std::mutex cluster_mutex;
std::string cluster_answer;
zmq_test::Peer* cluster_peer = nullptr;

json listed(int id, const char* name, bool enabled = true, const char* state = "ONLINE") {
  return json{{"id", id}, {"nodename", name}, {"enabled", enabled}, {"state", state}};
}
// Replaces the whole list. The peer reads the text anew for each request, so the change holds from
// the next question on.
void cluster_lists(std::vector<json> nodes) {
  std::lock_guard lock(cluster_mutex);
  cluster_answer = json{{"response", nodes}}.dump();
}
void cluster_answers_garbage() {
  std::lock_guard lock(cluster_mutex);
  cluster_answer = "not a reply";
}
// The third node is enabled but offline, so the tests can show that it is neither asked nor
// awaited.
void both_online() { cluster_lists({listed(9371, kNodeA), listed(9372, kNodeB), listed(9373, "nc-9371c", true, "OFFLINE")}); }

class NetworkChanges : public nivaro_test::ReplyStand {
 protected:
  // Brings up what the suite shares: two network agents, one pool agent, the cluster peer and the
  // seed rows. The setup step returns an empty string on success and otherwise the reason it
  // stopped.
  static void SetUpTestSuite() {
    stand_up({.name = "net_chg",
              .handler = &ndd::callbacks::network::handle_net_reply,
              .vhosts = {"mgmt_vhost", kNetHost, kVmHost},
              .capture_audit = true,
              .capture_orphans = true},
             [] {
               services().amqp.net = kNetHost;
               if (auto declared = nivaro_test::declare_exchange(kNetHost, "ctrl", "fanout"); !declared.empty())
                 return declared;
               auto login = nivaro_test::broker_login(kNetHost);
               if (!login) return login.error();
               // Each agent has a queue of its own on the fanout exchange, so both receive a copy
               // of a command. keep() holds the simulators, and the static pointers only refer to
               // them.
               for (auto* agent : {&agent_a, &agent_b}) {
                 auto sim = nivaro_test::AgentSim::start({.login = *login,
                                                          .queue = nivaro_test::unique_name("netchg"),
                                                          .declare = true,
                                                          .bindings = {{"ctrl", ""}}});
                 if (!sim) return sim.error();
                 *agent = &keep(std::move(*sim));
               }
               // One VM agent serving pool 9376 of the pools 9376 and 9377.
               services().amqp.vm = kVmHost;
               if (auto declared = declare_exchange(kVmHost, "VM_xchange"); !declared.empty()) return declared;
               auto vm_login = nivaro_test::broker_login(kVmHost);
               if (!vm_login) return vm_login.error();
               // Only the key of pool 9376 is bound, so a command for pool 9377 finds no queue;
               // the compute test at the end relies on that.
               auto pool_agent = nivaro_test::AgentSim::start({.login = *vm_login,
                                                               .queue = nivaro_test::unique_name("netchg_pool"),
                                                               .declare = true,
                                                               .bindings = {{"VM_xchange", "v4_pool_z9376"}}});
               if (!pool_agent) return pool_agent.error();
               agent_pool = &keep(std::move(*pool_agent));
               // Answers whatever it is asked with the text set last, so a test steers the
               // cluster's state through cluster_lists alone.
               cluster_peer = &keep(std::make_unique<zmq_test::Peer>([](const zmq_test::Received&) {
                 std::lock_guard lock(cluster_mutex);
                 return zmq_test::Answer::text(cluster_answer);
               }));
               // The network changes read the settings afresh from the environment.
               ::setenv("CLUSTER_MANAGEMENT_IP", "127.0.0.1", 1);
               ::setenv("CLUSTER_MANAGEMENT_PORT", std::to_string(cluster_peer->port()).c_str(), 1);
               ::setenv("CLUSTER_NODE_QUANTITY", "1", 1);
               ::setenv("CLUSTER_NODE_BASE", "1", 1);
               ::setenv("ZMQ_RECEIVE_TIMEOUT", "5000", 1);
               // The same address, port and timeout are set in the running services' configuration
               // too, so both sources lead to the played peer.
               services().config.cluster_management_ip = "127.0.0.1";
               services().config.cluster_management_port = static_cast<std::uint16_t>(cluster_peer->port());
               services().config.zmq_receive_timeout = 5000;
               // The two VXLAN addresses differ in their mask on purpose: the /24 is expected to
               // stay in the command and the /32 to be dropped. The second node has no VLAN
               // interface.
               exec(R"(
                 INSERT INTO node.node (id, hostname, publicnet_inet, vxlan_if, vxlan_inet, vlan_if) VALUES
                   (9371, 'nc-9371a', '10.137.0.1', 'vx_a', '10.137.0.11/24', 'vl_a'),
                   (9372, 'nc-9371b', '10.137.0.2', 'vx_b', '10.137.0.12/32', NULL);
                 INSERT INTO management.an_user (id, name, active, gi_account) VALUES (9371, 'netmaker', true, true);
                 INSERT INTO management.vdc (id, name) VALUES (9379, 'edges');
               )");
               return std::string();
             });
  }
  // Tests change the cluster's list, so it is set back to both nodes online before each one. The
  // vDC is the one new networks get assigned to, and the MTU limit is the one the refusal of 9180
  // is measured against.
  void SetUp() override {
    ReplyStand::SetUp();
    both_online();
    services().cluster_options.edges_vdc = 9379;
    services().cluster_options.mtu_max = 9000;
  }

  // The added privilege is what a VLAN network needs: with the global grants alone the same kind
  // of request is refused with -403.
  static ndd::auth::CallerGrants vlan_grants() {
    auto g = nivaro_test::global_grants();
    g.privileges.insert(2004);
    return g;
  }
  struct Call {
    std::string rpc_id;
    nivaro_test::Routed out;
  };
  // The journal row is written before routing, so that the outcome can later be read from it by
  // the request's id. The default uid is the seeded user, who is then expected as the network's
  // creator.
  static Call call(const std::string& method, json params, const ndd::auth::CallerGrants& grants = vlan_grants(),
                   std::int32_t uid = 9371) {
    const auto& request = nivaro_test::kept_request(method, std::move(params));
    journal_row(request.id.to_string(), method);
    return {request.id.to_string(),
            nivaro_test::route_as(request, grants, {services(), stores(), client().queue(), uid})};
  }
  // Goes through the JSON-RPC form of the error, so the tests compare the code and message a
  // client would see.
  static std::string error_of(const Call& c) {
    if (c.out) return "succeeded";
    const auto e = c.out.error().to_jsonrpc_response(std::nullopt);
    return fmt::format("{} {}", e.code, e.message.value_or(""));
  }
  // What each agent got for `rpc_id`, once everything published before has arrived.
  static std::vector<nivaro_test::AgentMessage> sent(nivaro_test::AgentSim& agent, const std::string& rpc_id) {
    auto got = agent.settle();
    EXPECT_TRUE(got) << got.error();
    // The agents live as long as the suite and their lists still hold the commands of earlier
    // tests, so the messages are picked out by request id.
    std::vector<nivaro_test::AgentMessage> out;
    if (got)
      for (auto& m : *got)
        if (m.rpc_id() == rpc_id) out.push_back(std::move(m));
    return out;
  }
  static json answer(const std::string& rpc_id, const std::string& hostname, int code) {
    return json{{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", {{"code", code}, {"data", {{"hostname", hostname}}}}}};
  }
  // Without a user_id the reply counts by the hostname in its body alone; with one, the tests can
  // make the broker's sender agree with that name, contradict it or stand in for it.
  static nivaro_test::ReplyOutcome reply(const std::string& rpc_id, const std::string& hostname, int code,
                                         std::optional<std::string> user_id = std::nullopt) {
    return deliver(rpc_id, answer(rpc_id, hostname, code),
                   {.area = &ndd::callbacks::network::kArea, .user_id = std::move(user_id)});
  }
  // A failing store is reported as a test failure, whereas an absent record is an ordinary empty
  // result that the tests check for.
  static std::optional<ndd::stores::NetRecord> net_record(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores().net().get(rpc_id));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
  // Gives 0 when no network has that name, so comparing with 0 is how the tests check that it is
  // gone.
  static int network_of(const std::string& name) {
    return std::stoi(scalar(fmt::format("SELECT coalesce(max(id), 0) FROM network.network_instance WHERE name = '{}'", name)));
  }
  static std::string count(const std::string& table, int network, const char* column = "network_id") {
    return scalar(fmt::format("SELECT count(*) FROM network.{} WHERE {} = {}", table, column, network));
  }

  static inline nivaro_test::AgentSim* agent_a = nullptr;
  static inline nivaro_test::AgentSim* agent_b = nullptr;
  static inline nivaro_test::AgentSim* agent_pool = nullptr;
};

// ---- nets-create -------------------------------------------------------------------------------

TEST_F(NetworkChanges, CreationIsRecordedThenToldToTheOnlineNodesWhoseAnswersCompleteIt) {
  // Neither MTU nor gateway is given, so the row is expected to hold the defaults: 1500 and the
  // first address of the block, 10.171.0.1.
  const auto c = call("nets-create", json{{"type", 1}, {"cidr", "10.171.0.0/24"}, {"name", "nc1"}});
  ASSERT_TRUE(c.out) << c.out.error().to_string();
  EXPECT_TRUE(c.out->relayed);
  const int id = network_of("nc1");
  ASSERT_GT(id, 0);
  // concat_ws leaves NULL columns out, so an unset column would shorten the line and fail the
  // comparison instead of passing as an empty value.
  EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('|', network_type_id, mtu, backend, host(vxlan_multicast_addr), "
                               "default_gw, creator, gi_object, ext_managed_ippool, net_cidr) "
                               "FROM network.network_instance WHERE id = {}", id)),
            "1|1500|2|239.248.77.197|10.171.0.1|9371|t|f|10.171.0.0/24");
  // The pool runs to broadcast-3, and the gateway is never in it.
  EXPECT_EQ(count("ippool_blockaddr", id), "251");
  // With .1 as the gateway and .255 as the broadcast address, the pool is .2 to .252, which makes
  // 251 addresses; .253 is the first one past its end.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.ippool_blockaddr WHERE network_id = {} AND "
                               "an_address IN ('10.171.0.1', '10.171.0.253')", id)),
            "0");
  EXPECT_EQ(count("vdc_assignment", id), "1") << "assigned to the edge routers' tenant";

  for (auto* agent : {agent_a, agent_b}) {
    const auto got = sent(*agent, c.rpc_id);
    ASSERT_EQ(got.size(), 1u);
    const json& cmd = got[0].json;
    EXPECT_EQ(cmd.at("method"), "create");
    // The request id travels in the header as well as in the message body.
    EXPECT_EQ(got[0].header("rpc_id"), c.rpc_id);
    const json& p = cmd.at("params");
    EXPECT_EQ(p.at("id"), id);
    EXPECT_EQ(p.at("vxlan_port"), 9009);
    EXPECT_EQ(p.at("vxlan_multicast_addr"), "239.248.77.197/32");
    // The row holds the gateway that was picked, but the command doesn't carry it, as the client
    // gave none.
    EXPECT_FALSE(p.contains("default_gw"));
    EXPECT_EQ(p.at("node").at("9371"),
              (json{{"hostname", kNodeA}, {"vlan_if", "vl_a"}, {"vxlan_if", "vx_a"}, {"vxlan_inet", "10.137.0.11/24"}}));
    // PostgreSQL writes an inet with a full /32 mask without the mask, so the second node's
    // address arrives bare while the first keeps its /24.
    EXPECT_EQ(p.at("node").at("9372").at("vxlan_inet"), "10.137.0.12");
  }
  const auto record = net_record(c.rpc_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->node_list, (std::vector<std::string>{kNodeA, kNodeB})) << "the offline node is not awaited";

  // For a creation, code 0 means the node has done it; node A leaves the awaited list and node B
  // remains.
  ASSERT_TRUE(reply(c.rpc_id, kNodeA, 0));
  // Neither a second answer of the same node, one of a node not asked, nor one naming no node counts.
  ASSERT_TRUE(reply(c.rpc_id, kNodeA, 0));
  ASSERT_TRUE(reply(c.rpc_id, "nc-9371c", 0));
  ASSERT_TRUE(deliver(c.rpc_id, json{{"id", c.rpc_id}, {"result", {{"code", 0}}}}, {.area = &ndd::callbacks::network::kArea}));
  // A broker user that is another node than the one the reply names.
  ASSERT_TRUE(reply(c.rpc_id, kNodeB, 0, kNodeA));
  EXPECT_TRUE(no_client_reply(c.rpc_id));
  // Of the five replies so far only the first has changed the list.
  EXPECT_EQ(net_record(c.rpc_id)->node_list, (std::vector<std::string>{kNodeB}));

  // A reply that names no node counts for the node the broker says sent it; the waiting client
  // hears the last one.
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver(c.rpc_id, json{{"id", c.rpc_id}, {"result", {{"code", 0}}}},
                      {.area = &ndd::callbacks::network::kArea, .user_id = kNodeB}));
  const auto replies = client_replies(c.rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result"),
            (json{{"code", 1}, {"id", id}, {"data", {{"message", fmt::format("Network {} has been created", id)}}}}));
  // The pattern is a loop variable, so it needs fmt::runtime: fmt otherwise wants a format string
  // it can check at compile time.
  for (const char* line : {"NET_REPLY: publish sync reply reply_to={}", "NET_REPLY: publish mgmt reply reply_to={}"})
    EXPECT_EQ(capture.with_message(fmt::format(fmt::runtime(line), client().queue())).size(), 1u) << line;
  // Completion clears both the awaited-nodes record and the job, which is why the late answer
  // below has nothing to match.
  EXPECT_FALSE(net_record(c.rpc_id));
  EXPECT_FALSE(job_exists(c.rpc_id));
  EXPECT_EQ(journal(c.rpc_id, "process_result"), "1");
  // A late answer finds nothing and answers nobody.
  ASSERT_TRUE(reply(c.rpc_id, kNodeB, 0));
  EXPECT_EQ(client_replies(c.rpc_id).size(), 1u);
}

TEST_F(NetworkChanges, ANodeThatRefusesTheNetworkTakesItOutAgain) {
  // The gateway is given here and lies at the top of the block, unlike the one picked by default
  // in the test before.
  const auto c = call("nets-create", json{{"type", 2}, {"vlan_id", 100}, {"cidr", "10.172.0.0/24"},
                                          {"default_gw", "10.172.0.254"}, {"name", "nc2"}});
  ASSERT_TRUE(c.out) << c.out.error().to_string();
  const int id = network_of("nc2");
  // The addresses .1 to .254 less the gateway .254 leave 253. The three addresses held back at the
  // top of the first test's pool are not held back here.
  EXPECT_EQ(count("ippool_blockaddr", id), "253") << "network+1 to broadcast-1 without the gateway";
  const json p = sent(*agent_a, c.rpc_id).at(0).json.at("params");
  EXPECT_EQ(p.at("default_gw"), "10.172.0.254");
  EXPECT_EQ(p.at("node").at("9372").at("vlan_id"), 100);
  EXPECT_FALSE(p.contains("vxlan_port"));
  ASSERT_TRUE(reply(c.rpc_id, kNodeA, 0));
  // The last node refuses after the first has agreed, so one refusal is enough to undo the
  // network. The client gets -12 and the journal records it; the node's own code 5 is not passed
  // on.
  ASSERT_TRUE(reply(c.rpc_id, kNodeB, 5));
  const auto replies = client_replies(c.rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("error"), (json{{"code", -12}, {"message", "Failed to create network"}}));
  EXPECT_EQ(journal(c.rpc_id, "process_result"), "-12");
  EXPECT_EQ(network_of("nc2"), 0);
  EXPECT_EQ(count("ippool_blockaddr", id), "0");
  EXPECT_EQ(count("vdc_assignment", id), "0");
}

TEST_F(NetworkChanges, WithNoNodeOnlineTheNetworkIsCreatedAndAnsweredAtOnce) {
  // Two ways of not being online: the first node is ONLINE but disabled, and the second is enabled
  // with its state in lower case, which doesn't count as ONLINE.
  cluster_lists({listed(9371, kNodeA, false), listed(9372, kNodeB, true, "online")});
  const auto c = call("nets-create", json{{"type", 3}, {"cidr_v6", "fd00:9371::/64"}, {"default_gw_v6", "fd00:9371::1"},
                                          {"name", "nc3"}, {"ext_managed_ippool", 1}});
  ASSERT_TRUE(c.out) << c.out.error().to_string();
  // There is no node to wait for, so the answer comes back from the call itself, and no command,
  // record or job is left over.
  EXPECT_FALSE(c.out->relayed);
  const int id = network_of("nc3");
  ASSERT_GT(id, 0);
  EXPECT_EQ(c.out->result->at("data"), (json{{"id", id}, {"message", fmt::format("Network {} has been created", id)}}));
  // An IPv6 network keeps its gateway as a reserved address, in a table of its own.
  EXPECT_EQ(scalar(fmt::format("SELECT host(an_address) FROM network.ippool_reserved_v6 WHERE network_id = {}", id)),
            "fd00:9371::1");
  EXPECT_EQ(scalar(fmt::format("SELECT ext_managed_ippool FROM network.network_instance WHERE id = {}", id)), "t");
  EXPECT_TRUE(sent(*agent_a, c.rpc_id).empty());
  EXPECT_FALSE(net_record(c.rpc_id));
  EXPECT_FALSE(job_exists(c.rpc_id));
}

TEST_F(NetworkChanges, ACommandThatCannotGoOutLeavesNothingBehind) {
  const std::string kept = services().amqp.net;
  // Publishing needs a pool key that exists, so both calls below fail only after their database
  // work has begun.
  services().amqp.net = "no_such_vhost";
  const auto created = call("nets-create", json{{"type", 1}, {"cidr", "10.173.0.0/24"}, {"name", "nc4"}});
  // Nine pool addresses and one assignment, which the counts below must find again once the failed
  // deletion has been undone.
  exec("INSERT INTO network.network_instance (id, network_type_id, name, net_cidr) VALUES (93711, 1, 'nd4', '10.174.0.0/24');"
       "SELECT network.fill_blockaddr(93711, '10.174.0.1', '10.174.0.9');"
       "INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (93711, 9379);");
  const auto deleted = call("nets-delete", json{{"id", 93711}});
  // Put back before the checks, because the services are shared with the tests that follow.
  services().amqp.net = kept;
  EXPECT_FALSE(created.out);
  EXPECT_FALSE(deleted.out);
  EXPECT_EQ(network_of("nc4"), 0) << "the created network is taken out again";
  EXPECT_EQ(network_of("nd4"), 93711) << "the deleted network is put back";
  EXPECT_EQ(count("ippool_blockaddr", 93711), "9");
  EXPECT_EQ(count("vdc_assignment", 93711), "1");
  for (const auto& id : {created.rpc_id, deleted.rpc_id}) {
    EXPECT_FALSE(net_record(id));
    EXPECT_FALSE(job_exists(id));
  }
}

TEST_F(NetworkChanges, CreationRefusals) {
  // An explicit null is not the same as a missing field: a null vlan_id or mtu is refused, while
  // the first test leaves both out and succeeds. The limits show in the pairs: a /15 is too wide
  // and a /30 too narrow, and an MTU of 9180 is over the 9000 set for the test.
  const struct Case {
    const char* name;
    json params;
    std::string error;
    ndd::auth::CallerGrants grants = vlan_grants();
  } cases[] = {
      {"no type", json::object(), "-32602 missing field `type`"},
      {"short array", json::array({1}), "-32602 invalid length 1, expected struct NetsCreateParams with 11 elements"},
      {"bad type", {{"type", 5}, {"cidr", "10.175.0.0/24"}}, "-606 Bad type value"},
      {"vlan null", {{"type", 1}, {"vlan_id", nullptr}, {"cidr", "10.175.0.0/24"}}, "-601 Bad param vlan_id"},
      {"vlan 0", {{"type", 1}, {"vlan_id", 0}, {"cidr", "10.175.0.0/24"}}, "-602 Bad param value for vlan_id"},
      {"q-in-q without qinq", {{"type", 4}, {"vlan_id", 5}, {"cidr", "10.175.0.0/24"}},
       "-612 qinq_id param is required for Q-in-Q network type"},
      {"qinq elsewhere", {{"type", 1}, {"qinq_id", 5}, {"cidr", "10.175.0.0/24"}},
       "-613 qinq_id is not allowed for this network type"},
      {"mtu null", {{"type", 1}, {"mtu", nullptr}, {"cidr", "10.175.0.0/24"}}, "-627 Empty mtu param value"},
      {"mtu above the cluster's", {{"type", 1}, {"mtu", 9180}, {"cidr", "10.175.0.0/24"}},
       "-629 mtu param value 9180 exceeds maximal 9000"},
      {"no cidr", {{"type", 1}, {"cidr", "   "}}, "-647 Empty cidr param value"},
      {"too wide", {{"type", 1}, {"cidr", "10.0.0.0/15"}}, "-646 You've asked too wide network: 15 bits"},
      {"too narrow", {{"type", 1}, {"cidr", "10.0.0.0/30"}}, "-643 You've asked too narrow network: 30 bits"},
      {"v6 as v4", {{"type", 1}, {"cidr", "fd00::/64"}}, "-644 Bad cidr param value"},
      {"gateway outside", {{"type", 1}, {"cidr", "10.175.0.0/24"}, {"default_gw", "10.176.0.1"}},
       "-682 default_gw value is out of cidr block"},
      {"v4 gateway of v6", {{"type", 1}, {"cidr_v6", "fd00::/64"}, {"default_gw_v6", "10.1.1.1"}},
       "-681 default_gw param has bad value"},
      {"vlan network without privilege", {{"type", 2}, {"vlan_id", 7}, {"cidr", "10.175.0.0/24"}}, "-403 Access denied",
       nivaro_test::global_grants()},
      {"vlan network without vlan", {{"type", 2}, {"cidr", "10.175.0.0/24"}}, "-609 Bad mixup of network type and params"},
  };
  // Taken before the refusals and compared after the last one, to show that none of them left a
  // network row behind.
  const auto before = scalar("SELECT count(*) FROM network.network_instance");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("nets-create", c.params, c.grants)), c.error);
  }
  // The cluster manager that cannot say who is online: nothing is written.
  cluster_answers_garbage();
  // These parameters would pass on their own, so the unreadable cluster answer alone is what stops
  // the request.
  EXPECT_EQ(error_of(call("nets-create", json{{"type", 1}, {"cidr", "10.175.0.0/24"}})),
            "-659 Failed to obtain cluster status while creating network");
  EXPECT_EQ(scalar("SELECT count(*) FROM network.network_instance"), before);
}

// ---- nets-delete -------------------------------------------------------------------------------

TEST_F(NetworkChanges, DeletionTakesTheNetworkAwayThenTellsTheNodes) {
  // The network has rows hanging on it in three tables: five pool addresses, an assignment and a
  // reserved IPv6 address. They must not keep it from being deleted.
  exec(R"(
    INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, net_cidr_v6) VALUES
      (93721, 1, 'nd1', '10.177.0.0/24', 'fd00:9372::/64');
    SELECT network.fill_blockaddr(93721, '10.177.0.1', '10.177.0.5');
    INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (93721, 9379);
    INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (93721, 'fd00:9372::1');
  )");
  const auto c = call("nets-delete", json::array({93721}));
  ASSERT_TRUE(c.out) << c.out.error().to_string();
  EXPECT_TRUE(c.out->relayed);
  // The rows are gone before a node has answered; the replies only decide when the client is told.
  EXPECT_EQ(network_of("nd1"), 0);
  EXPECT_EQ(count("ippool_blockaddr", 93721), "0");
  for (auto* agent : {agent_a, agent_b}) {
    const auto got = sent(*agent, c.rpc_id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, (json{{"id", c.rpc_id}, {"jsonrpc", "2.0"}, {"method", "delete"}, {"params", {{"id", 93721}}}}));
  }
  // The nodes answer in the reverse of their listed order, which makes no difference to
  // completion.
  ASSERT_TRUE(reply(c.rpc_id, kNodeB, 0));
  ASSERT_TRUE(reply(c.rpc_id, kNodeA, 0));
  const auto replies = client_replies(c.rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("data").at("message"), "Network 93721 has been deleted");
}

TEST_F(NetworkChanges, DeletionRefusals) {
  // The port on this network is what keeps it in use, so its deletion has to be refused.
  exec(R"(
    INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, creator) VALUES
      (93722, 1, 'nd2', '10.178.0.0/24', 9371);
    SELECT network.fill_blockaddr(93722, '10.178.0.1', '10.178.0.5');
    INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard) VALUES (93722, 93722, '58:9c:fc:93:72:22', true, false);
  )");
  // The last two cases aim at the same network, which is in use. The foreign tenant gets -403
  // rather than -707, so access is judged before use and the caller doesn't learn the network's
  // state.
  const struct Case {
    const char* name;
    json params;
    std::string error;
    ndd::auth::CallerGrants grants = nivaro_test::global_grants();
  } cases[] = {
      {"no id", json::object(), "-32602 missing field `id`"},
      {"two ids", json::array({1, 2}), "-32602 invalid length 2, expected fewer elements in array"},
      {"negative", {{"id", -1}}, "-32602 id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"unknown", {{"id", 93729}}, "-770 Network not found"},
      {"still in use", {{"id", 93722}}, "-707 Network is used still so can't be deleted"},
      {"another tenant's", {{"id", 93722}}, "-403 Access denied", nivaro_test::vdc_grants({9378})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = call("nets-delete", c.params, c.grants);
    EXPECT_EQ(error_of(called), c.error);
    // A refused deletion must not reach the agents, as they would drop a network that still
    // exists.
    EXPECT_TRUE(sent(*agent_a, called.rpc_id).empty());
  }
  EXPECT_EQ(network_of("nd2"), 93722);
  EXPECT_EQ(count("ippool_blockaddr", 93722), "5") << "rolled back whole";
}

TEST_F(NetworkChanges, WithNoNodeOnlineTheDeletionIsAnsweredAtOnce) {
  exec("INSERT INTO network.network_instance (id, network_type_id, name, net_cidr) VALUES (93723, 1, 'nd3', '10.179.0.0/24')");
  // An empty list is a valid answer, unlike an unreadable one: it means there is nobody to tell.
  cluster_lists({});
  const auto c = call("nets-delete", json{{"id", 93723}});
  ASSERT_TRUE(c.out) << c.out.error().to_string();
  EXPECT_FALSE(c.out->relayed);
  EXPECT_EQ(c.out->result->at("data"), (json{{"id", 93723}, {"message", "Network 93723 has been deleted"}}));
  EXPECT_EQ(network_of("nd3"), 0);
  EXPECT_FALSE(job_exists(c.rpc_id));
}

TEST_F(NetworkChanges, ANodeThatNeverAnswersLeavesTheRequestToItsTimeOutWhichAnswersOnce) {
  exec("INSERT INTO network.network_instance (id, network_type_id, name, net_cidr) VALUES (93724, 1, 'nd5', '10.180.0.0/24')");
  const auto c = call("nets-delete", json{{"id", 93724}});
  ASSERT_TRUE(c.out) << c.out.error().to_string();
  // One of two nodes confirms, so the record stays and the client hears nothing yet.
  ASSERT_TRUE(reply(c.rpc_id, kNodeA, 0));
  EXPECT_TRUE(no_client_reply(c.rpc_id)) << "still waiting for the other node";

  std::vector<std::string> answered;
  // Stands in for the broker when the client is answered: the body is collected in a local list,
  // which the callback refers to and which therefore has to outlive the run below.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
      .stores = stores(),
      .publish_client_reply = [&answered](std::string, std::string, std::string body)
          -> boost::asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
        answered.push_back(std::move(body));
        co_return ndd::Result<void, ndd::error::DispatcherError>{};
      },
  };
  // The finalizer is run directly with the timeout as its reason, so the test doesn't have to wait
  // for a timer. The request is rebuilt with the same id, which is how its record, job and journal
  // row are found.
  nivaro_test::run(ndd::background::finalize_stale_request(
      deps, services().postgres,
      {.id = *ndd::core::Uuid::parse(c.rpc_id), .method = "nets-delete", .params = std::nullopt, .sync_req = true, .ts = {}},
      ndd::background::FinalizeReason::AgentTimeout));
  EXPECT_EQ(answered.size(), 1u);
  // The journal holds the timeout's own code, and the record and job go just as they do on a
  // normal completion.
  EXPECT_EQ(journal(c.rpc_id, "process_result"), "-9706");
  EXPECT_FALSE(net_record(c.rpc_id));
  EXPECT_FALSE(job_exists(c.rpc_id));
  // The silent node's answer comes too late: kept, answered to nobody.
  ASSERT_TRUE(reply(c.rpc_id, kNodeB, 0));
  EXPECT_TRUE(no_client_reply(c.rpc_id));
  EXPECT_EQ(answered.size(), 1u);
  EXPECT_EQ(orphans(c.rpc_id), (std::vector<std::string>{"NET_REPLY: no records found"}));
}

// ---- the dispatcher's own commands --------------------------------------------------------------

class InventoryRound : public NetworkChanges {
 protected:
  // The base setup runs first, for the cluster list and options. Each test then gets a recovery
  // pass of its own, so a round left open by one can't block or complete another's; TearDown drops
  // it.
  void SetUp() override {
    NetworkChanges::SetUp();
    services().recovery = ndd::road::RecoveryPass::create({});
    // No pool queue: the compute half has nothing to send.
    services().config.cluster_node_base = 2;
    // The quantity works as the last number of the range, not as a count: base 9376 with quantity
    // 9377 gives pools 9376 and 9377 in the compute test below. Base 2 with quantity 1 is
    // therefore an empty range.
    services().config.cluster_node_quantity = 1;
    services().cluster_options.pool_agnostic_inventory = false;
  }
  void TearDown() override { services().recovery.reset(); }
  static ndd::background::InventoryPort port() { return {.services = &services(), .stores = &stores()}; }
};

TEST_F(InventoryRound, TheLastNodeToConfirmEndsTheRoundOnce) {
  const auto round = services().recovery->begin_ulmar_round();
  ASSERT_TRUE(round);
  auto asked = nivaro_test::run(ndd::background::request_network_inventory(port(), *round));
  ASSERT_TRUE(asked) << asked.error().to_string();
  // True means that at least one node was asked, so a record now awaits the answers.
  EXPECT_TRUE(*asked);
  for (auto* agent : {agent_a, agent_b}) {
    const auto got = sent(*agent, *round);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, (json{{"id", *round}, {"jsonrpc", "2.0"}, {"method", "inventory"}}));
  }
  EXPECT_EQ(net_record(*round)->node_list, (std::vector<std::string>{kNodeA, kNodeB}));

  ScopedCapture capture(Level::Debug);
  // For an inventory, code 1 confirms and 0 is a failure, the reverse of creation and deletion,
  // where 0 is success. A maintainer who unifies the two would end rounds on failed nodes.
  ASSERT_TRUE(reply(*round, kNodeA, 1));
  ASSERT_TRUE(reply(*round, kNodeB, 0)) << "a failure leaves the node awaited";
  EXPECT_EQ(net_record(*round)->node_list, (std::vector<std::string>{kNodeB}));
  // Named by the broker alone, the node confirms all the same.
  ASSERT_TRUE(deliver(*round, json{{"id", *round}, {"result", {{"code", 1}}}},
                      {.area = &ndd::callbacks::network::kArea, .user_id = kNodeB}));
  EXPECT_FALSE(net_record(*round));
  // The last confirmation removes the record and closes the round, so the repeated reply that
  // follows finds neither and can't log the completion twice.
  EXPECT_FALSE(services().recovery->current_ulmar_round());
  ASSERT_TRUE(reply(*round, kNodeB, 1));
  EXPECT_EQ(capture.with_message("ULMAR completed").size(), 1u);
  // The compute half had no queue: it recorded nothing and the pass ended with the round.
  std::size_t inventories = 0;
  // The closing round starts the compute half exactly once, and its summary line is looked for by
  // its two parts. With the empty pool range it reports no queues and nothing sent.
  for (const auto& e : capture.events())
    if (e.message.find("v4 VM inventory upon cold start") != std::string::npos &&
        e.message.find("queues=0 sent=0") != std::string::npos)
      ++inventories;
  EXPECT_EQ(inventories, 1u);
  EXPECT_FALSE(services().recovery->recovery_pass_state()->in_pass);
}

TEST_F(InventoryRound, WithNoNodeOnlineNothingIsAskedOrRecorded) {
  // The only listed node is enabled but offline, so there is nobody to ask: the call succeeds and
  // gives false, and no record is written that could never be completed.
  cluster_lists({listed(9371, kNodeA, true, "OFFLINE")});
  const std::string round = "9371aaaa-0000-4000-8000-000000000001";
  auto asked = nivaro_test::run(ndd::background::request_network_inventory(port(), round));
  ASSERT_TRUE(asked) << asked.error().to_string();
  EXPECT_FALSE(*asked);
  EXPECT_FALSE(net_record(round));
  EXPECT_TRUE(sent(*agent_a, round).empty());
}

TEST_F(InventoryRound, ABootstrappedNodeCountsForTheRoundAndOnlyTheAskingNodeReports) {
  const auto round = services().recovery->begin_ulmar_round();
  // The round's record is written by hand rather than by asking the agents, so that only the
  // bootstrap reports can shorten its list.
  ASSERT_TRUE(nivaro_test::run(stores().net().upsert(
      {.rpc_id = *round, .method = "inventory", .node_list = {kNodeA, kNodeB}})));
  // The stored parameters are the whole original message, so the asking node's hostname sits one
  // level down, inside its "params". That name decides whose report is accepted.
  const auto bootstrap = [](const std::string& id, const char* host) {
    EXPECT_TRUE(nivaro_test::run(stores().net().upsert(
        {.rpc_id = id,
         .method = "bootstrap",
         .params = json{{"method", "bootstrap"}, {"params", {{"hostname", host}}}}})));
  };
  const std::string first = "9371bbbb-0000-4000-8000-000000000001";
  const std::string second = "9371bbbb-0000-4000-8000-000000000002";
  bootstrap(first, kNodeA);
  bootstrap(second, kNodeB);
  // Another node's report on A's bootstrap changes nothing.
  ASSERT_TRUE(reply(first, kNodeB, 0));
  EXPECT_TRUE(net_record(first));
  // For a bootstrap, 0 is success. The report removes its own record and also takes node A off the
  // round's list, as if it had confirmed the inventory.
  ASSERT_TRUE(reply(first, kNodeA, 0));
  EXPECT_FALSE(net_record(first));
  EXPECT_EQ(net_record(*round)->node_list, (std::vector<std::string>{kNodeB}));
  // A report naming no host is the node's the broker says sent it.
  ASSERT_TRUE(deliver(second, json{{"id", second}, {"result", {{"code", 0}}}},
                      {.area = &ndd::callbacks::network::kArea, .user_id = kNodeB}));
  EXPECT_FALSE(net_record(second));
  // Node B was the last one awaited, so its bootstrap ends the round without an inventory reply
  // from either node.
  EXPECT_FALSE(net_record(*round));
  EXPECT_FALSE(services().recovery->current_ulmar_round());
  // A failed report only goes.
  const std::string third = "9371bbbb-0000-4000-8000-000000000003";
  bootstrap(third, kNodeA);
  // Code 1 is a failure here, yet the record is removed all the same.
  ASSERT_TRUE(reply(third, kNodeA, 1));
  EXPECT_FALSE(net_record(third));
}

TEST_F(InventoryRound, TheComputeHalfAwaitsOnlyTheCommandsThatWentOut) {
  // Pools 9376 and 9377 are addressed, and only the first has an agent bound to its key.
  services().config.cluster_node_base = 9376;
  services().config.cluster_node_quantity = 9377;
  services().cluster_options.pools_per_node = 1;
  // The pool agent's list keeps growing over the suite, so the new command is recognised by the
  // count going up by one and by being last.
  const auto before = agent_pool->settle();
  ASSERT_TRUE(before) << before.error();
  auto sent = nivaro_test::run(ndd::background::request_v4_inventory(port()));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, 1u) << "pool 9377 has no agent";
  auto got = agent_pool->settle();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), before->size() + 1);
  const auto& command = got->back();
  EXPECT_EQ(command.json.at("params"), (json{{"pool_name", "9376"}}));
  const auto job = nivaro_test::run(stores().jobs().get(command.rpc_id()));
  const auto vi = nivaro_test::run(stores().vi().get(command.rpc_id()));
  // Each lookup is a result holding an optional: the first test is that the store could be read,
  // the second that the record is there.
  ASSERT_TRUE(job && *job && vi && *vi);
  // The required count is the number of commands that went out, 1, and not the two pools
  // addressed. Awaiting both would leave the job open, as pool 9377 can't answer.
  EXPECT_EQ((*job)->required, 1);
  EXPECT_EQ((*vi)->jobs_required, 1);

  // No queue takes anything: nothing is recorded.
  services().config.cluster_node_base = 9378;
  services().config.cluster_node_quantity = 9379;
  // Opens the store's file anew and read-only at each call, so it sees the current rows without
  // touching the store in use.
  const auto count_records = [] {
    SQLite::Database db(store_file(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM vireq_store WHERE method = 'vm-inventory'").getInt64();
  };
  const auto records = count_records();
  // With no command taken, the call gives an error rather than a count of zero, and the equal
  // counts around it show that no record was written first and left behind.
  EXPECT_FALSE(nivaro_test::run(ndd::background::request_v4_inventory(port())));
  EXPECT_EQ(count_records(), records);
}

}  // namespace
}  // namespace network_changes_test
