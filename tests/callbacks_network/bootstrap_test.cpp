// A network agent's bootstrap request: each of two agents gets the networks of its own node under
// a record of the dispatcher's own id; a requester that is not the node it names, or no node at
// all, gets nothing; the requests that are no bootstrap or name no host.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "callbacks/network/bootstrap.hpp"
#include "callbacks/storage/area.hpp"
#include "publish/network.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/run.hpp"

namespace network_bootstrap_test {
namespace {

using nlohmann::json;

// Calls net_bootstrap_event directly with hand-made requests and checks what two simulated agents
// receive through the broker and what the request store keeps in SQLite. The suite is set up once:
// exchange, agents' queues, nodes and networks. Requests do not travel over the broker, but the
// replies do, published to the "bootstrap" exchange with the requester's reply_to as routing key.
// Queues and store are shared by the tests, so each one notes the number of messages or records
// first and compares against that.
constexpr const char* kNetHost = "net_vhost";

// Nodes 9381 (nb-9381a) and 9382 (nb-9381b), each with its own interfaces; networks 9381 (VLAN
// 100), 9382 (VXLAN, vlan_id 0), 9383 (no type: never listed).
class NetBootstrap : public nivaro_test::ReplyStand {
 protected:
  // The setup function returns an empty string when it succeeded and the error text otherwise, so
  // each step that can fail returns early with its reason.
  static void SetUpTestSuite() {
    stand_up({.name = "net_boot", .handler = &ndd::callbacks::storage::handle_storage_reply,
              .vhosts = {"mgmt_vhost", kNetHost}},
             [] {
               services().amqp.net = kNetHost;
               // An instance of several: its commands name its own reply queue.
               services().config.dispatcher_instance = "netboot-a";
               // The exchange has to exist before the agents start, since they bind their queues
               // to it and AMQP refuses a binding to an unknown exchange.
               if (auto declared = declare_exchange(kNetHost, "bootstrap"); !declared.empty()) return declared;
               auto login = nivaro_test::broker_login(kNetHost);
               if (!login) return login.error();
               // The loop runs over the addresses of the two static pointers, so the assignment at
               // its end fills agent_a and agent_b themselves.
               for (auto* agent : {&agent_a, &agent_b}) {
                 // The queue's name serves as its binding key too. A reply routed by one agent's
                 // reply_to therefore reaches that agent and not the other.
                 const std::string queue = nivaro_test::unique_name("netboot");
                 auto sim = nivaro_test::AgentSim::start(
                     {.login = *login, .queue = queue, .declare = true, .bindings = {{"bootstrap", queue}}});
                 if (!sim) return sim.error();
                 *agent = &keep(std::move(*sim));
               }
               exec(R"(
                 INSERT INTO node.node (id, hostname, publicnet_inet, vxlan_if, vxlan_inet, vlan_if) VALUES
                   (9381, 'nb-9381a', '10.138.0.1', 'vx_a', '10.138.0.11/24', 'vl_a'),
                   (9382, 'nb-9381b', '10.138.0.2', 'vx_b', '10.138.0.12/24', NULL);
                 INSERT INTO network.network_instance (id, name, net_cidr, network_type_id, vlan_id,
                   vxlan_multicast_addr, mtu, backend, qinq_id) VALUES
                   (9381, 'nb9381', '10.139.1.0/24', 2, 100, NULL, 1500, 1, 7),
                   (9382, 'nb9382', '10.139.2.0/24', 1, 0, '239.1.1.1/32', NULL, NULL, NULL),
                   (9383, 'nb9383', '10.139.3.0/24', NULL, NULL, NULL, NULL, NULL, NULL);
               )");
               return std::string();
             });
  }

  // Built anew for each use from the suite's services, with the real publisher, so a test can
  // replace one member, as the one with the failing publisher does, without touching the others.
  static ndd::callbacks::network::NetBootstrapContext bootstrap_context() {
    return {.postgres = services().postgres,
            .store = stores().net(),
            .publish = [](std::string reply_to, std::string correlation_id, std::string body) {
              return ndd::publish::publish_network_bootstrap_reply(services(), std::move(reply_to),
                                                                   std::move(correlation_id), std::move(body));
            }};
  }
  // One delivery of the bootstrap queue: `body`, the agent's reply_to and the broker's user.
  static nivaro_test::ReplyOutcome request(const json& body, std::optional<std::string> reply_to,
                                           std::optional<std::string> user_id = std::nullopt) {
    ndd::amqp::MessageContext m;
    const std::string text = body.dump();
    m.body.assign(text.begin(), text.end());
    m.reply_to = std::move(reply_to);
    m.user_id = std::move(user_id);
    const auto ctx = bootstrap_context();
    return nivaro_test::run(ndd::callbacks::network::net_bootstrap_event(ctx, m));
  }
  // The id is the same for whoever asks, so two agents' requests collide unless the dispatcher
  // gives each record an id of its own.
  static json bootstrap(const std::string& hostname) {
    return json{{"jsonrpc", "2.0"}, {"id", "unknown"}, {"method", "bootstrap"}, {"params", {{"hostname", hostname}}}};
  }
  // Opens the store file over a connection of its own, read-only, so it counts what has been
  // committed and cannot change the store under test.
  static std::int64_t bootstrap_records() {
    SQLite::Database db(store_file(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM netreq_store WHERE method = 'bootstrap'").getInt64();
  }
  // The suite's networks of a reply, by id.
  static json ours(const json& reply) {
    // Leaves out networks that other data may have put into the database. 9383 is let through on
    // purpose: it must not be listed, and would spoil the comparison if it were.
    json out = json::object();
    for (const auto& r : reply.at("result").at("data"))
      if (r.at("id").get<int>() >= 9381 && r.at("id").get<int>() <= 9383) out[std::to_string(r.at("id").get<int>())] = r;
    return out;
  }

  // Not owning: keep() holds the agents and the pointers refer to them. They are null until the
  // suite's setup has run.
  static inline nivaro_test::AgentSim* agent_a = nullptr;
  static inline nivaro_test::AgentSim* agent_b = nullptr;
};

TEST_F(NetBootstrap, EachAgentGetsItsOwnNodesNetworksUnderAnIdOfItsOwn) {
  const auto before = bootstrap_records();
  // Both ask with the same id of their own; the first one's user is validated by the broker.
  const auto seen_a = agent_a->messages().size();
  const auto seen_b = agent_b->messages().size();
  // The first request names the node's own broker user, the second names none; both are answered.
  ASSERT_TRUE(request(bootstrap("nb-9381a"), agent_a->queue(), "nb-9381a"));
  ASSERT_TRUE(request(bootstrap("nb-9381b"), agent_b->queue()));
  auto a = agent_a->wait_for(seen_a + 1);
  auto b = agent_b->wait_for(seen_b + 1);
  // A shorter list must stop the test here, because the erase and the access to the first element
  // below would run past its end.
  ASSERT_EQ(a.size(), seen_a + 1);
  ASSERT_EQ(b.size(), seen_b + 1);
  a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(seen_a));
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(seen_b));
  EXPECT_EQ(a[0].exchange, "bootstrap");
  EXPECT_EQ(a[0].routing_key, agent_a->queue());
  EXPECT_EQ(a[0].properties.content_type, "application/json");
  // Delivery mode 2 marks an AMQP message as persistent.
  EXPECT_EQ(a[0].properties.delivery_mode, 2);
  // The agent's report goes to this instance, which keeps the record.
  for (const auto* answer : {&a[0], &b[0]})
    EXPECT_EQ(answer->properties.reply_to, ndd::amqp::reply_queue(services().config, ndd::amqp::ReplyPool::Net));
  EXPECT_TRUE(a[0].properties.reply_to.value_or("").ends_with("reply_queue.netboot-a"))
      << a[0].properties.reply_to.value_or("<none>");

  const std::set<std::string> ids{a[0].json.at("id").get<std::string>(), b[0].json.at("id").get<std::string>()};
  EXPECT_EQ(ids.size(), 2u) << "one record each, neither replacing the other";
  EXPECT_FALSE(ids.contains("unknown"));
  // The reply's JSON id, its correlation_id and the key of the stored record are one value, so the
  // agent's later report can be matched to the record.
  EXPECT_EQ(a[0].properties.correlation_id, a[0].json.at("id").get<std::string>());
  EXPECT_EQ(bootstrap_records(), before + 2);
  const auto record = nivaro_test::run(stores().net().get(a[0].json.at("id").get<std::string>()));
  // Two checks in one: the lookup itself worked, and it found a record.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->params, bootstrap("nb-9381a")) << "the whole request is kept";
  EXPECT_TRUE((*record)->node_list.empty());

  EXPECT_EQ(a[0].json.at("result").at("code"), 1);
  // Interfaces come from the asking node, the rest from the network, so both entries carry vx_a
  // and vl_a whatever their type. The port 9009 appears for the VXLAN network, type 1, and is null
  // for type 2. A vlan_id of 0 stays 0 and does not become null.
  EXPECT_EQ(ours(a[0].json),
            (json{{"9381", {{"id", 9381}, {"type", 2}, {"vxlan_port", nullptr}, {"vxlan_multicast_addr", nullptr},
                            {"vxlan_if", "vx_a"}, {"vxlan_inet", "10.138.0.11"}, {"vlan_if", "vl_a"}, {"vlan_id", 100},
                            {"qinq_id", 7}, {"mtu", 1500}, {"backend", 1}}},
                  {"9382", {{"id", 9382}, {"type", 1}, {"vxlan_port", 9009}, {"vxlan_multicast_addr", "239.1.1.1"},
                            {"vxlan_if", "vx_a"}, {"vxlan_inet", "10.138.0.11"}, {"vlan_if", "vl_a"}, {"vlan_id", 0},
                            {"qinq_id", nullptr}, {"mtu", nullptr}, {"backend", nullptr}}}}));
  // The same network as seen from the second node: its own VXLAN interface, and null for the VLAN
  // interface it does not have.
  const json theirs = ours(b[0].json);
  EXPECT_EQ(theirs.at("9382").at("vxlan_if"), "vx_b");
  EXPECT_EQ(theirs.at("9382").at("vlan_if"), nullptr);
}

TEST_F(NetBootstrap, ARequesterThatIsNotTheNodeItNamesGetsNothing) {
  const auto before = bootstrap_records();
  const auto seen = agent_a->messages().size();
  // The reply_to is agent_a's real queue in each case, so an answer sent by mistake would arrive
  // where the test looks. The user is compared with the node named in the request: being another
  // known node is not enough.
  const struct {
    const char* name;
    std::string hostname;
    std::optional<std::string> user_id;
  } cases[] = {
      {"no node of that name", "nb-9389", std::nullopt},
      {"another node's broker user", "nb-9381a", "nb-9381b"},
      {"a user that is no node", "nb-9381b", "tenant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused requester is no error to the caller; the refusal shows in the absence of a reply
    // and of a record.
    EXPECT_TRUE(request(bootstrap(c.hostname), agent_a->queue(), c.user_id));
  }
  const auto got = agent_a->settle();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), seen);
  EXPECT_EQ(bootstrap_records(), before);
}

TEST_F(NetBootstrap, AnAnswerThatCannotGoOutLeavesNoRecord) {
  const auto before = bootstrap_records();
  auto ctx = bootstrap_context();
  // Stands in for the publisher with one that fails at once. The return type is spelled out
  // because co_return needs the awaitable type to make the lambda a coroutine.
  ctx.publish = [](std::string, std::string, std::string)
      -> boost::asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
    co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("Failed to publish bootstrap reply: closed"));
  };
  ndd::amqp::MessageContext m;
  const std::string text = bootstrap("nb-9381a").dump();
  m.body.assign(text.begin(), text.end());
  m.reply_to = agent_a->queue();
  const auto out = nivaro_test::run(ndd::callbacks::network::net_bootstrap_event(ctx, m));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "AMQP error: Failed to publish bootstrap reply: closed");
  // The count is compared after the failure, so a record stored before the publishing attempt has
  // to be gone again.
  EXPECT_EQ(bootstrap_records(), before);
}

TEST_F(NetBootstrap, WhatIsNoBootstrapRequest) {
  const auto before = bootstrap_records();
  const auto seen = agent_a->messages().size();
  // Another method, or none, is passed over with success, even where a valid hostname is given.
  EXPECT_TRUE(request(json{{"id", "x"}, {"method", "inventory"}, {"params", {{"hostname", "nb-9381a"}}}}, agent_a->queue()));
  EXPECT_TRUE(request(json{{"id", "x"}}, agent_a->queue()));
  // Null stands for a request without params; the others have params with the hostname absent, a
  // number or null. All four must end in the same error.
  for (const json& params : {json(nullptr), json::object(), json{{"hostname", 5}}, json{{"hostname", nullptr}}}) {
    json body = bootstrap("nb-9381a");
    if (params.is_null()) body.erase("params");
    else body["params"] = params;
    const auto out = request(body, agent_a->queue());
    ASSERT_FALSE(out) << body.dump();
    // debug_string() shows the kind of the error along with its text, so a different kind with the
    // same words would fail.
    EXPECT_EQ(out.error().debug_string(), "JsonRpcValidationError(\"hostname wasn't defined\")");
  }
  const auto no_reply_to = request(bootstrap("nb-9381a"), std::nullopt);
  ASSERT_FALSE(no_reply_to);
  EXPECT_EQ(no_reply_to.error().to_string(), "AMQP error: Bootstrap message without reply_to");
  // Looked at once after all the requests above: none of them may have produced a reply, whether
  // it was ignored or ended in an error.
  const auto got = agent_a->settle();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), seen);
  EXPECT_EQ(bootstrap_records(), before);
}

}  // namespace
}  // namespace network_bootstrap_test
