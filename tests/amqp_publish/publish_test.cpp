// Every agent publisher on the real broker: what an agent's queue receives (exchange, routing key,
// properties, headers, body bytes), and how a command that cannot go out fails.
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <gtest/gtest.h>

#include "publish/edge.hpp"
#include "publish/image_distributor.hpp"
#include "publish/network.hpp"
#include "publish/nodeside.hpp"
#include "publish/san.hpp"
#include "publish/storage.hpp"
#include "publish/vm.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace pub = ndd::publish;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using ndd::error::DispatcherError;
using ndd::services::Services;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using nlohmann::json;
using publish_test::kPrefix;

using Outcome = ndd::Result<void, DispatcherError>;
// Runs one publisher with the suite's context and the case's rpc_id (or request id).
using Send = std::function<asio::awaitable<Outcome>(const Services&, const std::string& id)>;

// The suite's tests all talk to the real broker, through the pools that broker_ready registers.
class AgentCommands : public ::testing::Test {
 protected:
  // Fatal on purpose: after a failed SetUp gtest doesn't run the test body, which would otherwise
  // publish through pools that aren't there.
  void SetUp() override { ASSERT_EQ(publish_test::broker_ready(), "") << "the local broker is needed"; }
};

// A new id per command lets received find that command's message among others on the same queue.
std::string fresh_id() { return ndd::core::Uuid::random_v4().to_string(); }

// A routing-key number no queue of the topology or of another suite uses.
std::int32_t unused_node() { return 100000 + static_cast<std::int32_t>(std::hash<std::string>{}(fresh_id()) % 800000); }

// Turns a result into text, so that a failed comparison with "ok" prints the publisher's error.
std::string outcome(const Outcome& r) { return r ? "ok" : r.error().to_string(); }

// Describes the complete property set, as the test compares the whole structure: a property set in
// addition would fail it too. Delivery mode 2 marks the message as persistent. Absent headers are
// passed as nullopt, which differs from an empty table.
rmq::Properties expected_properties(std::string reply_to, std::string id, std::optional<rmq::FieldTable> headers) {
  rmq::Properties p;
  p.content_type = "application/json";
  p.delivery_mode = 2;
  p.correlation_id = std::move(id);
  p.reply_to = std::move(reply_to);
  p.headers = std::move(headers);
  return p;
}

// Repeats the id that is also the correlation id; the VM agent and image distributor messages go
// without it.
rmq::FieldTable rpc_id_header(const std::string& id) { return {{"rpc_id", rmq::FieldValue(id)}}; }

// A body built with its members in no particular order, nested.
json unordered_body(const std::string& id, const std::string& method) {
  // The doubled braces are fmt's escape for single ones. nlohmann::json keeps object members
  // sorted by key, so the order written here is gone once the text is parsed.
  return json::parse(fmt::format(
      R"({{"params":{{"zeta":1,"alpha":{{"b":"two","a":[3,{{"y":1,"x":2}}]}}}},"method":"{}","jsonrpc":"2.0","id":"{}"}})",
      method, id));
}
std::string sorted_body(const std::string& id, const std::string& method) {
  // The exact bytes expected for unordered_body: members sorted at each level (id, jsonrpc,
  // method, params; then alpha before zeta) and no white space. The array keeps its order, with 3
  // ahead of the object, because only object members are sorted.
  return fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"{}","params":{{"alpha":{{"a":[3,{{"x":2,"y":1}}],"b":"two"}},"zeta":1}}}})",
                     id, method);
}

// Sends one command per case and checks it from both ends: the message as an agent's queue
// receives it, and the debug line the publisher writes.
TEST_F(AgentCommands, WhatTheAgentsReceive) {
  // The edge id is a routing key by itself and the pool name becomes part of one, so unique names
  // keep queues of other runs from taking these messages.
  const std::string edge = nivaro_test::unique_name("edge");
  const std::string pool = nivaro_test::unique_name("p");
  struct Case {
    const char* name;
    std::string vhost;
    std::vector<std::pair<std::string, std::string>> bindings;  // empty: the "dispatch" queue
    Send send;
    std::string exchange;
    std::string routing_key;
    // This and the next two fields are functions of the id, because the id is only made when the
    // case runs.
    std::function<rmq::Properties(const std::string& id)> properties;
    std::function<std::string(const std::string& id)> body;
    std::function<std::string(const std::string& id)> debug_line;
  };
  // The reply queue that publishers without a reply argument work out from the configured prefix:
  // pubtest_reply_queue.
  const std::string reply = std::string(kPrefix) + "reply_queue";
  // The VM publisher takes its reply queue as an argument, so this name is passed in and must
  // arrive unchanged.
  const std::string vm_reply = std::string(kPrefix) + "2dispatcher";
  const Case cases[] = {
      {"VM agent node 7", "Nivaro_VM", {{"VM_xchange", "node_07"}},
       [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_vi_node_queue(s, id, vm_reply, unordered_body(id, "vms-stop"), 7); },
       "VM_xchange", "node_07", [&](const std::string& id) { return expected_properties(vm_reply, id, std::nullopt); },
       [](const std::string& id) { return sorted_body(id, "vms-stop"); },
       [&](const std::string& id) {
         // The queue name pads the node number to two digits while node_id in the log line stays
         // plain: node 7 gives node_07 and node_id=7.
         return fmt::format("VM_SET_PUBLISH_NODE: rpc_id={} node_id=7 queue=node_07 reply_to={}", id, vm_reply);
       }},
      {"VM agent node 10", "Nivaro_VM", {{"VM_xchange", "node_10"}},
       [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_vi_node_queue(s, id, vm_reply, unordered_body(id, "vm-set"), 10); },
       "VM_xchange", "node_10", [&](const std::string& id) { return expected_properties(vm_reply, id, std::nullopt); },
       [](const std::string& id) { return sorted_body(id, "vm-set"); },
       [&](const std::string& id) {
         // Ten already has two digits, so nothing is added to it.
         return fmt::format("VM_SET_PUBLISH_NODE: rpc_id={} node_id=10 queue=node_10 reply_to={}", id, vm_reply);
       }},
      {"VM agent node 123, no method", "Nivaro_VM", {{"VM_xchange", "node_123"}},
       [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         // A body without a method is still sent as it stands. The three-digit node shows that the
         // padding is a minimum width and doesn't cut: 123 gives node_123.
         co_return co_await pub::publish_to_vi_node_queue(s, id, vm_reply, json{{"params", {{"vm_id", 5}}}, {"id", id}}, 123);
       },
       "VM_xchange", "node_123", [&](const std::string& id) { return expected_properties(vm_reply, id, std::nullopt); },
       [](const std::string& id) { return fmt::format(R"({{"id":"{}","params":{{"vm_id":5}}}})", id); },
       [&](const std::string& id) {
         return fmt::format("VM_SET_PUBLISH_NODE: rpc_id={} node_id=123 queue=node_123 reply_to={}", id, vm_reply);
       }},
      {"storage node 7", "storage_vhost", {{"ctrl", "storage-queue-07"}},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_storage_node(s, 7, id, unordered_body(id, "vms-create")); },
       "ctrl", "storage-queue-07", [&](const std::string& id) { return expected_properties(reply, id, rpc_id_header(id)); },
       [](const std::string& id) { return sorted_body(id, "vms-create"); },
       [&](const std::string& id) {
         // The routing key has the same two-digit padding as the VM agents' queues, behind another
         // stem.
         return fmt::format("STORAGE_PUBLISH: rpc_id={} node_id=7 routing_key=storage-queue-07 reply_to={}", id, reply);
       }},
      {"storage node 123, no method", "storage_vhost", {{"ctrl", "storage-queue-123"}},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_storage_node(s, 123, id, json{{"id", id}}); },
       "ctrl", "storage-queue-123", [&](const std::string& id) { return expected_properties(reply, id, rpc_id_header(id)); },
       [](const std::string& id) { return fmt::format(R"({{"id":"{}"}})", id); },
       [&](const std::string& id) {
         return fmt::format("STORAGE_PUBLISH: rpc_id={} node_id=123 routing_key=storage-queue-123 reply_to={}", id, reply);
       }},
      {"SAN pool", "san_vhost", {{"ctrl", "v4_pool_" + pool}},
       [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_san_pool(s, pool, id, unordered_body(id, "iscsi-create-target")); },
       "ctrl", "v4_pool_" + pool,
       [&](const std::string& id) {
         // The SAN message names the pool in a header next to the rpc_id, besides having it in the
         // routing key.
         return expected_properties(reply, id, rmq::FieldTable{{"rpc_id", rmq::FieldValue(id)}, {"pool", rmq::FieldValue(pool)}});
       },
       [](const std::string& id) { return sorted_body(id, "iscsi-create-target"); },
       [&](const std::string& id) { return fmt::format("SAN_PUBLISH: rpc_id={} reply_to={} exchange=ctrl", id, reply); }},
      {"edge router, client credentials dropped", "Edge_vhost", {{"ctrl", edge}},
       [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         json body = unordered_body(id, "edge-deploy-rules");
         // Added to the body that goes in but missing from the expected one, so the case passes
         // only if the publisher removes `auth` and leaves the other parameters alone.
         body["params"]["auth"] = {{"cookie", "c0ffee"}};
         co_return co_await pub::publish_to_edge(s, id, edge, std::move(body));
       },
       "ctrl", edge, [&](const std::string& id) { return expected_properties(reply, id, rpc_id_header(id)); },
       [](const std::string& id) { return sorted_body(id, "edge-deploy-rules"); },
       [&](const std::string& id) { return fmt::format("EDGE_CTRL request rpc_id={} edge_id={}", id, edge); }},
      {"node-side node 7", "nodeside_vhost", {{"ctrl_host", "host_07"}},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_nodeside(s, 7, id, unordered_body(id, "pd-led")); },
       "ctrl_host", "host_07", [&](const std::string& id) { return expected_properties(reply, id, rpc_id_header(id)); },
       [](const std::string& id) { return sorted_body(id, "pd-led"); },
       [&](const std::string& id) { return fmt::format("MQ_2_NS [node 07] >> rpc_id={} reply_to={}", id, reply); }},
      {"node-side, every node", "nodeside_vhost", {{"ctrl_all", ""}},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         // Without a node the command goes to the fanout exchange with an empty routing key, in
         // place of ctrl_host and a host_ key.
         co_return co_await pub::publish_to_nodeside(s, std::nullopt, id, unordered_body(id, "node-inventory"));
       },
       "ctrl_all", "", [&](const std::string& id) { return expected_properties(reply, id, rpc_id_header(id)); },
       [](const std::string& id) { return sorted_body(id, "node-inventory"); },
       [&](const std::string& id) { return fmt::format("MQ_2_NS [fanout] >> rpc_id={} reply_to={}", id, reply); }},
      {"network agents", "net_vhost", {{"ctrl", ""}},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         // The caller names the reply queue here, and it arrives as given, without the configured
         // prefix.
         co_return co_await pub::publish_to_network_agents(s, unordered_body(id, "nets-create"), id, "caller_replies");
       },
       "ctrl", "", [](const std::string& id) { return expected_properties("caller_replies", id, rpc_id_header(id)); },
       [](const std::string& id) { return sorted_body(id, "nets-create"); },
       [](const std::string& id) { return fmt::format("NET_CTRL request rpc_id={} reply_queue=caller_replies", id); }},
      {"network inventory", "net_vhost", {{"ctrl", ""}},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_network_inventory_request(s, id, "inv_replies"); },
       "ctrl", "", [](const std::string& id) { return expected_properties("inv_replies", id, rpc_id_header(id)); },
       [](const std::string& id) { return fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"inventory"}})", id); },
       [](const std::string& id) { return fmt::format("NET_CTRL request rpc_id={} reply_queue=inv_replies", id); }},
      {"image distributor", "imgdistr_vhost", {},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         // Goes through the default exchange, whose name is empty and which routes by queue name;
         // hence the routing key "dispatch". With no instance configured the reply queue is plain
         // "event".
         co_return co_await pub::publish_to_image_distributor(s, id, unordered_body(id, "image-fetch"));
       },
       "", "dispatch", [](const std::string& id) { return expected_properties("event", id, std::nullopt); },
       [](const std::string& id) { return sorted_body(id, "image-fetch"); },
       [](const std::string& id) { return fmt::format("IMAGE_DISTR_PUBLISH: id={} method=image-fetch", id); }},
      {"image distribution abort", "imgdistr_vhost", {},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_image_distribute_abort(s, id, "job-1"); },
       "", "dispatch", [](const std::string& id) { return expected_properties("event", id, std::nullopt); },
       [](const std::string& id) {
         // Two ids are in play: the outer one is this message's own, the one under params names
         // the job to abort.
         return fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"image-distribute-abort","params":{{"rpc_id":"job-1"}}}})", id);
       },
       [](const std::string& id) { return fmt::format("IMAGE_DISTR_PUBLISH: id={} method=image-distribute-abort", id); }},
      {"image distribution status", "imgdistr_vhost", {},
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_image_distribute_status(s, id); },
       "", "dispatch", [](const std::string& id) { return expected_properties("event", id, std::nullopt); },
       [](const std::string& id) { return fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"image-distribute-status"}})", id); },
       [](const std::string& id) { return fmt::format("IMAGE_DISTR_PUBLISH: id={} method=image-distribute-status", id); }},
  };
  const Services services = publish_test::services();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without bindings listens on the shared "dispatch" queue, the others on a queue of
    // their own. Either way the consumer exists before the command is sent; otherwise a direct
    // exchange could have no queue to route it to.
    auto sim = c.bindings.empty() ? publish_test::tap_existing(c.vhost, "dispatch")
                                  : publish_test::tap(c.vhost, c.bindings);
    ASSERT_TRUE(sim);
    const std::string id = fresh_id();
    // Opened just before the publish, so the captured lines belong to this case.
    ScopedCapture capture(Level::Debug);
    auto r = run([&]() -> asio::awaitable<Outcome> { co_return co_await c.send(services, id); });
    // Fatal, since without a sent command received would wait out its full time for nothing.
    ASSERT_EQ(outcome(r), "ok");
    auto got = publish_test::received(*sim, id);
    // Also fatal, because the checks below read got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].exchange, c.exchange);
    EXPECT_EQ(got[0].routing_key, c.routing_key);
    EXPECT_EQ(got[0].properties, c.properties(id));
    EXPECT_EQ(got[0].body, c.body(id));
    // Exactly one such line: a missing debug line and a repeated one both fail.
    EXPECT_EQ(capture.with_message(c.debug_line(id)).size(), 1u) << c.debug_line(id);
  }
}

// With DISPATCHER_INSTANCE every request to the distributor names this instance's own event
// queue, so that its events and status lists come back to the instance that runs the import.
TEST_F(AgentCommands, DistributorRequestsNameThisInstancesEventQueue) {
  // The three requests the distributor takes, with reply_to as the point of interest; their bodies
  // are compared in the test above.
  const std::pair<const char*, Send> cases[] = {
      {"image-fetch",
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         co_return co_await pub::publish_to_image_distributor(s, id, unordered_body(id, "image-fetch"));
       }},
      {"abort",
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         co_return co_await pub::publish_image_distribute_abort(s, id, "job-1");
       }},
      {"status",
       [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> {
         co_return co_await pub::publish_image_distribute_status(s, id);
       }},
  };
  Services services = publish_test::services();
  // Turns the plain "event" of the previous test into "event.inst-a".
  services.config.dispatcher_instance = "inst-a";
  for (const auto& [name, send] : cases) {
    SCOPED_TRACE(name);
    // Made anew in each round, so the consumer of the previous round is gone before the next
    // request is sent.
    auto sim = publish_test::tap_existing("imgdistr_vhost", "dispatch");
    ASSERT_TRUE(sim);
    const std::string id = fresh_id();
    auto r = run([&]() -> asio::awaitable<Outcome> { co_return co_await send(services, id); });
    ASSERT_EQ(outcome(r), "ok");
    auto got = publish_test::received(*sim, id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].properties.reply_to, "event.inst-a");
  }
}

// A command that no queue takes fails at once with the publisher's text, instead of leaving its
// caller to wait for an answer that cannot come.
TEST_F(AgentCommands, PublishedMeansRouted) {
  const Services services = publish_test::services();
  // At least 100000, so the two-digit padding plays no part and the number appears unchanged in
  // the expected texts.
  const std::int32_t node = unused_node();
  const std::string pool = nivaro_test::unique_name("nopool");
  const std::string edge = nivaro_test::unique_name("noedge");
  struct Case {
    const char* name;
    Send send;
    // The whole text is compared: the publisher's own prefix, then the broker's reply code with
    // the exchange and routing key. A maintainer who rewords either part has to change it here as
    // well.
    std::string error;
  };
  const Case cases[] = {
      {"storage", [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_storage_node(s, node, id, json::object()); },
       fmt::format("AMQP error: Failed to publish to storage queue storage-queue-{}: AMQP message returned: 312 NO_ROUTE "
                   "(exchange 'ctrl', routing key 'storage-queue-{}')",
                   node, node)},
      {"SAN", [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_san_pool(s, pool, id, json::object()); },
       fmt::format("AMQP error: Failed to publish to SAN pool queue v4_pool_{}: AMQP message returned: 312 NO_ROUTE "
                   "(exchange 'ctrl', routing key 'v4_pool_{}')",
                   pool, pool)},
      {"edge", [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_edge(s, id, edge, json::object()); },
       fmt::format("AMQP error: Failed to publish to Edge: AMQP message returned: 312 NO_ROUTE (exchange 'ctrl', routing key '{}')",
                   edge)},
      {"node-side", [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_nodeside(s, node, id, json::object()); },
       fmt::format("AMQP error: Failed to publish to nodeside host_{}: AMQP message returned: 312 NO_ROUTE "
                   "(exchange 'ctrl_host', routing key 'host_{}')",
                   node, node)},
      {"VM agent", [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_vi_node_queue(s, id, "r", json::object(), node); },
       fmt::format("AMQP error: Failed to publish vm-set to v4_VI node queue node_{}: AMQP message returned: 312 NO_ROUTE "
                   "(exchange 'VM_xchange', routing key 'node_{}')",
                   node, node)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock starts right before the command, to tell a broker's answer from a wait that ran
    // out.
    const auto start = std::chrono::steady_clock::now();
    // The temporary id is passed by reference into a coroutine. It stays alive until the co_await
    // expression has ended, so the publisher can read it throughout.
    auto r = run([&]() -> asio::awaitable<Outcome> { co_return co_await c.send(services, fresh_id()); });
    EXPECT_EQ(outcome(r), c.error);
    // The text alone doesn't show when the failure came; staying under the default bound shows
    // that the publisher didn't wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, pub::kDefaultPublishBound) << "the broker's return, not a time-out";
  }
}

// Tries three bad ids on the three publishers that address a node by number, and then makes sure
// that nothing was delivered.
TEST_F(AgentCommands, NodeIdsBelowOneAreRefused) {
  const Services services = publish_test::services();
  // Bound to the keys that node 0 would get from two-digit padding, so a command let through for
  // it would land here and be seen.
  auto storage = publish_test::tap("storage_vhost", {{"ctrl", "storage-queue-00"}});
  auto nodeside = publish_test::tap("nodeside_vhost", {{"ctrl_host", "host_00"}});
  auto vm = publish_test::tap("Nivaro_VM", {{"VM_xchange", "node_00"}});
  ASSERT_TRUE(storage && nodeside && vm);
  struct Case {
    std::int32_t node;
    Send send;
    std::string error;
  };
  // Three ids times three publishers make nine cases.
  std::vector<Case> cases;
  // Zero is the nearest refused value, -1 the nearest negative one, and INT32_MIN the far end,
  // which has no positive counterpart in 32 bits.
  for (std::int32_t node : {0, -1, INT32_MIN}) {
    // `node` is captured by value because the lambda runs after this loop has ended.
    cases.push_back({node, [node](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_storage_node(s, node, id, json::object()); },
                     fmt::format("AMQP error: Failed to publish to storage queue: invalid node id {}", node)});
    cases.push_back({node, [node](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_nodeside(s, node, id, json::object()); },
                     fmt::format("AMQP error: Failed to publish to nodeside: invalid node id {}", node)});
    cases.push_back({node, [node](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_vi_node_queue(s, id, "r", json::object(), node); },
                     fmt::format("AMQP error: Failed to publish vm-set to v4_VI node queue: invalid node id {}", node)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto r = run([&]() -> asio::awaitable<Outcome> { co_return co_await c.send(services, fresh_id()); });
    // Fatal, as error() may not be read from a result that succeeded.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The absence of a message can't be awaited, so the test leaves a wrong delivery some time to
  // arrive before it looks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(storage->messages().empty());
  EXPECT_TRUE(nodeside->messages().empty());
  EXPECT_TRUE(vm->messages().empty());
}

// Points the context at pools that don't exist. The publishers must then report which channel they
// couldn't get.
TEST_F(AgentCommands, WithoutAChannelNothingIsSent) {
  Services services = publish_test::services();
  // "none" is registered nowhere. The SAN key is absent instead, which stands for SAN being
  // switched off.
  services.amqp = {.mgmt = "none", .vm = "none", .nodeside = "none", .storage = "none", .net = "none",
                   .edge = "none", .imgdistr = "none", .san = std::nullopt, .ndmp = std::nullopt};
  // The common end of the expected texts; each publisher puts its own "Failed to get ..." in
  // front.
  const std::string missing = "AMQP channel close error: RabbitMQ pool with key 'none' not found";
  struct Case {
    const char* name;
    Send send;
    std::string error;
  };
  // The SAN text names san_vhost as not found although the fixture has registered a pool under
  // that name: with the key absent, the publisher doesn't fall back to that pool.
  const Case cases[] = {
      {"storage", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_storage_node(s, 1, id, json::object()); },
       "Failed to get storage channel: " + missing},
      {"SAN disabled", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_san_pool(s, "p1", id, json::object()); },
       "Failed to get san channel: AMQP channel close error: RabbitMQ pool with key 'san_vhost' not found"},
      {"edge", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_edge(s, id, "e", json::object()); },
       "Failed to get Edge channel: " + missing},
      {"node-side", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_nodeside(s, 1, id, json::object()); },
       "Failed to get nodeside channel: " + missing},
      {"VM agent", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_vi_node_queue(s, id, "r", json::object(), 1); },
       "Failed to get v4_vi channel: " + missing},
      {"network", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_network_agents(s, json::object(), id, "r"); },
       "Failed to get net channel: " + missing},
      {"image distributor", [](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_image_distributor(s, id, json::object()); },
       "Failed to get image_distr channel: " + missing},
      {"edge queue removal", [](const Services& s, const std::string&) -> asio::awaitable<Outcome> { co_return co_await pub::delete_edge_queue(s, "e"); },
       "Failed to get Edge channel: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run([&]() -> asio::awaitable<Outcome> { co_return co_await c.send(services, fresh_id()); });
    ASSERT_FALSE(r);
    // Kind and text are checked apart, so the expected texts here lack the "AMQP error: " that
    // to_string puts in front in the tests above.
    EXPECT_EQ(r.error().kind(), DispatcherError::Kind::AmqpError);
    EXPECT_EQ(*r.error().text(), c.error);
  }
}

TEST_F(AgentCommands, ABodyThatCannotBeWrittenIsASerializationError) {
  const Services services = publish_test::services();
  // The byte 0xff can't occur in valid UTF-8. Building the JSON value doesn't look at it; writing
  // it out as text does, so the failure arises inside the publisher.
  const json bad = {{"params", {{"name", "\xff"}}}};
  // The range is a temporary vector, which the loop keeps alive until its end. The lambdas capture
  // `bad` by reference, and it outlives them.
  for (const Send& send : std::vector<Send>{
           [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_storage_node(s, 1, id, bad); },
           [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_san_pool(s, "p", id, bad); },
           [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_image_distributor(s, id, bad); },
           [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_network_agents(s, bad, id, "r"); },
           [&](const Services& s, const std::string& id) -> asio::awaitable<Outcome> { co_return co_await pub::publish_to_vi_node_queue(s, id, "r", bad, 1); },
       }) {
    auto r = run([&]() -> asio::awaitable<Outcome> { co_return co_await send(services, fresh_id()); });
    ASSERT_FALSE(r);
    // The kind matters as much as the failure: a command that merely found no queue would come
    // back as an AmqpError.
    EXPECT_EQ(r.error().kind(), DispatcherError::Kind::SerializationError);
    EXPECT_NE(r.error().to_string().find("invalid UTF-8"), std::string::npos) << r.error().to_string();
  }
}

// Under load a publisher waits for a pooled channel within its bound instead of failing: 200
// commands at once through a pool of 10 connections all go out.
TEST_F(AgentCommands, UnderLoadPublishersWaitForAPooledChannel) {
  using Publish = std::function<asio::awaitable<Outcome>(const Services&, std::int32_t node, const std::string& id, int n)>;
  // Describes one publisher to be loaded, along with where its messages go and which pool key it
  // reads.
  struct Case {
    const char* name;
    std::string vhost;
    std::string exchange;
    std::string stem;  // of the routing key
    // A pointer to the member of the key set that this publisher uses, so the loop can redirect
    // just that key to a pool of its own.
    std::string ndd::amqp::AmqpPoolKeys::*pool;
    Publish publish;
  };
  const Case cases[] = {
      {"storage", "storage_vhost", "ctrl", "storage-queue-", &ndd::amqp::AmqpPoolKeys::storage,
       [](const Services& s, std::int32_t node, const std::string& id, int n) -> asio::awaitable<Outcome> {
         // The deadline is given explicitly and counted from the start of this publish, leaving
         // room to wait for a channel while 199 others compete.
         co_return co_await pub::publish_to_storage_node(s, node, id, json{{"n", n}}, pub::Clock::now() + 30s);
       }},
      {"VM agent", "Nivaro_VM", "VM_xchange", "node_", &ndd::amqp::AmqpPoolKeys::vm,
       [](const Services& s, std::int32_t node, const std::string& id, int n) -> asio::awaitable<Outcome> {
         co_return co_await pub::publish_to_vi_node_queue(s, id, "r", json{{"n", n}}, node, pub::Clock::now() + 30s);
       }},
  };
  // With 10 connections this comes to 20 commands per connection, far more than one at a time.
  constexpr int kPublishes = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services services = publish_test::services();
    // A pool of its own keeps the load away from the pools other tests share, and makes the
    // statistics read at the end those of this load.
    services.amqp.*c.pool = nivaro_test::unique_name(c.vhost + "_load");
    const std::int32_t node = unused_node();
    // One queue takes all the commands of the case, as they share a single routing key.
    auto sim = publish_test::tap(c.vhost, {{c.exchange, fmt::format("{}{}", c.stem, node)}});
    ASSERT_TRUE(sim);
    // Shared by all the commands on purpose: received counts by correlation id, so one id gathers
    // the whole load.
    const std::string id = fresh_id();
    auto failures = run([&]() -> asio::awaitable<std::vector<std::string>> {
      auto login = nivaro_test::broker_login(c.vhost);
      // A set-up failure is returned in the same list as the publish failures, so one check
      // afterwards covers both.
      if (!login) co_return std::vector<std::string>{login.error()};
      auto added = co_await rmq::RabbitPools::add_pool(services.amqp.*c.pool, *login, 10);
      if (!added) co_return std::vector<std::string>{added.error()};
      std::vector<std::string> failed;
      // Captures by reference, while `i` is a parameter and so copied into each coroutine. The
      // lambda and `failed` live in the enclosing coroutine, which doesn't go on until all the
      // commands have ended.
      auto publish_one = [&](int i) -> asio::awaitable<void> {
        auto r = co_await c.publish(services, node, id, i);
        if (!r) failed.push_back(r.error().to_string());
      };
      auto ex = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(ex, publish_one(0), asio::deferred));
      // A parallel group over a vector needs one common type for its operations, and this is it.
      std::vector<Op> ops;
      // Deferred operations don't start when they are made. They are all launched by the group's
      // wait below, which is what puts the 200 commands on the pool together.
      for (int i = 0; i < kPublishes; ++i) ops.push_back(asio::co_spawn(ex, publish_one(i), asio::deferred));
      (void)co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      // Complete at this point, because the group waits for all its operations and not for the
      // first to finish.
      co_return failed;
    });
    // The message part is evaluated only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    // A publisher's success isn't taken on trust: the 200 messages must also be in the queue
    // within 20 seconds, and a number above 200 fails as well.
    EXPECT_EQ(publish_test::received(*sim, id, kPublishes, 20s).size(), static_cast<std::size_t>(kPublishes));
    auto stats = rmq::RabbitPools::publish_channel_stats(services.amqp.*c.pool);
    // Checked first, since there is nothing to read if no statistics are found under the key.
    ASSERT_TRUE(stats);
    // Tells waiting for a free channel apart from simply opening more: the commands must not get
    // through by exceeding the bound.
    EXPECT_LE(stats->opened, 10 * rmq::kPublishChannelsPerConnection) << "the pool's bound on channels held";
  }
}

// Publishes bodies with secrets in several places at the most detailed log level, then searches
// each captured line for each of them.
TEST_F(AgentCommands, SecretsNeverReachTheLog) {
  const Services services = publish_test::services();
  // Distinct values, so a match in the log tells which place in the bodies leaked.
  const std::vector<std::string> secrets = {"chap-s3cret", "mutual-s3cret", "pw-0001", "pw-0002", "c00kie", "pw-0003"};
  // Two secrets sit next to a user name, nested below a member that is itself called "secrets".
  const json san_body = {{"id", "x"},
                         {"method", "iscsi-create-auth-group"},
                         {"params", {{"secrets", {{"user", "chap-user"}, {"secret", secrets[0]}, {"msecret", secrets[1]}}}, {"tag", 3}}}};
  // Covers three shapes: a password deep inside nested objects, one in the middle of a script's
  // text where it has no key of its own, and a session cookie under `auth`.
  const json vm_body = {{"method", "vms-create"},
                        {"params",
                         {{"guest", {{"user", {{"root", {{"password", secrets[2]}}}}}}},
                          {"operator-script", "printf \"[AMQP]\\nUser=edge_ctrl\\nPassword=" + secrets[3] + "\\nVhost=Edge_vhost\""},
                          {"auth", {{"cookie", secrets[4]}}}}}};
  const json net_body = {{"method", "nets-create"}, {"params", {{"chap_secret", secrets[5]}}}};
  // The taps come first, because the publishes below are expected to succeed and the ones to
  // direct exchanges fail without a bound queue. Node 1 becomes storage-queue-01 and the pool
  // "secrets" becomes v4_pool_secrets.
  auto storage = publish_test::tap("storage_vhost", {{"ctrl", "storage-queue-01"}});
  auto san = publish_test::tap("san_vhost", {{"ctrl", "v4_pool_secrets"}});
  auto net = publish_test::tap("net_vhost", {{"ctrl", ""}});
  const std::int32_t vm_node = unused_node();
  // No padding is needed in this name, as unused_node gives six digits.
  auto vm = publish_test::tap("Nivaro_VM", {{"VM_xchange", fmt::format("node_{}", vm_node)}});
  ASSERT_TRUE(storage && san && net && vm);
  // Trace is the level at which the bodies are logged; a higher one would leave nothing to search.
  ScopedCapture capture(Level::Trace);
  run([&]() -> asio::awaitable<void> {
    // EXPECT and not ASSERT, because the ASSERT macros contain a plain return, which a coroutine
    // may not have.
    EXPECT_TRUE(co_await pub::publish_to_san_pool(services, "secrets", fresh_id(), san_body));
    EXPECT_TRUE(co_await pub::publish_to_storage_node(services, 1, fresh_id(), vm_body));
    EXPECT_TRUE(co_await pub::publish_to_vi_node_queue(services, fresh_id(), "r", vm_body, vm_node));
    // These two log their body line before the publish, whether or not a queue takes the command.
    (void)co_await pub::publish_to_nodeside(services, std::nullopt, fresh_id(), vm_body);
    (void)co_await pub::publish_to_edge(services, fresh_id(), "no-such-edge", vm_body);
    EXPECT_TRUE(co_await pub::publish_to_network_agents(services, net_body, fresh_id(), "r"));
  });
  // Counts the lines that were really examined. Without it the search for secrets would pass just
  // as well if no body had been logged.
  int body_lines = 0;
  for (const auto& e : capture.events()) {
    for (const auto& s : secrets) EXPECT_EQ(e.message.find(s), std::string::npos) << e.message;
    if (e.level == Level::Trace && e.message.find(" body: ") != std::string::npos) {
      ++body_lines;
      // The mask has to be visible, which shows that the values were replaced and the line wasn't
      // cut short before them.
      EXPECT_NE(e.message.find("***"), std::string::npos) << e.message;
    }
  }
  // One line for each of the six publish calls above.
  EXPECT_EQ(body_lines, 6) << "every publisher wrote its body line";
  // The agents themselves receive the secrets.
  EXPECT_NE(san->wait_for(1).at(0).body.find(secrets[0]), std::string::npos);
}

// Puts a message into a queue, has the publisher side delete the queue, and asks the broker
// whether it is still there.
TEST_F(AgentCommands, AnEdgeQueueIsDeletedWithWhatItHolds) {
  const Services services = publish_test::services();
  const std::string queue = nivaro_test::unique_name("edge_gone");
  ScopedCapture capture(Level::Info);
  // Returns text at each step, so a set-up failure appears as the actual value where "gone" is
  // expected.
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto ch = co_await rmq::RabbitPools::get_channel("Edge_vhost");
    if (!ch) co_return ch.error().to_string();
    if (auto q = co_await ch->queue_declare({.queue = queue, .durable = true}); !q) co_return q.error().to_string();
    // The empty exchange name is the default exchange, which delivers to the queue named by the
    // routing key. The message makes the queue non-empty, which a deletion limited to empty queues
    // would refuse.
    if (auto p = co_await ch->publish("", queue, {}, "left behind"); !p) co_return p.error().to_string();
    (void)co_await ch->close();
    auto deleted = co_await pub::delete_edge_queue(services, queue);
    if (!deleted) co_return deleted.error().to_string();
    // Gone: a passive declaration is refused.
    auto check = co_await rmq::RabbitPools::get_channel("Edge_vhost");
    if (!check) co_return check.error().to_string();
    // A passive declaration only asks and doesn't create; an ordinary one would bring the queue
    // back and hide the result.
    auto passive = co_await check->queue_declare({.queue = queue, .passive = true});
    co_return passive ? std::string("still there") : std::string("gone");
  });
  EXPECT_EQ(r, "gone");
  EXPECT_EQ(capture.with_message(fmt::format("Deleted edge queue {} from Edge_vhost", queue)).size(), 1u);

  // The same name once more, now that its queue is known to be gone.
  auto missing = run([&]() -> asio::awaitable<Outcome> { co_return co_await pub::delete_edge_queue(services, queue); });
  // Deleting a queue that is not there is no failure for the broker.
  EXPECT_EQ(outcome(missing), "ok");
}

}  // namespace
