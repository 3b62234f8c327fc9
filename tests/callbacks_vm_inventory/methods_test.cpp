// vm-inventory and host-inventory from the route row to the commands on the agents' queues: the
// exact bodies and properties, the two records each request leaves for its replies, the
// refusals, and a round answered end to end through the reply frame.
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "amqp/ranges.hpp"
#include "auth/grants.hpp"
#include "core/uuid.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"
#include "frame/route_row.hpp"
#include "fixture.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "router/route_table.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace inventory_test {
namespace {

namespace asio = boost::asio;

struct Call {
  std::string method;
  std::optional<json> params;
  bool unrestricted = true;
};

class InventoryMethods : public InventoryTest {
 protected:
  // The method's route row for a sync request with the client's reply queue; the request's id.
  static std::pair<ndd::frame::MethodResult, std::string> call(const Call& c) {
    ndd::jsonrpc::JsonRpcRequest request{
        .jsonrpc = "2.0", .id = ndd::core::Uuid::random_v4(), .method = c.method, .params = c.params};
    const ndd::frame::AuthenticatedCaller caller{.uid = 7};
    ndd::auth::CallerGrants grants;
    grants.is_global = c.unrestricted;
    ndd::amqp::MessageHeaders headers;
    headers.sync = true;
    const std::optional<std::string> reply_to = client().queue();
    const auto* row = ndd::router::find_route(c.method);
    EXPECT_NE(row, nullptr);
    auto out = nivaro_test::run([&]() -> asio::awaitable<ndd::frame::MethodResult> {
      ndd::frame::RouteContext ctx(request, caller, grants, headers, reply_to, services(),
                                        {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                         .stores = &stores(),
                                         .row = row});
      co_return co_await row->run(ctx);
    });
    return {std::move(out), request.id.to_string()};
  }
  static std::int32_t code(const ndd::frame::MethodResult& r) {
    return r ? 0 : r.error().to_jsonrpc_response(std::nullopt).code;
  }
  static void expect_command(const nivaro_test::AgentMessage& m, const std::string& rpc_id, const std::string& body) {
    EXPECT_EQ(m.properties, command_properties(rpc_id, "inv_2dispatcher")) << "no headers";
    EXPECT_EQ(m.exchange, "VM_xchange");
    EXPECT_EQ(m.body, body);
  }
  static std::vector<nivaro_test::AgentMessage> of(std::vector<nivaro_test::AgentMessage> all, const std::string& rpc_id) {
    std::erase_if(all, [&](const auto& m) { return m.properties.correlation_id != rpc_id; });
    return all;
  }
};

TEST_F(InventoryMethods, HostInventoryAsksEveryOnlineNodeAndIsAnsweredOnceAllReplied) {
  cluster_answers(fmt::format(R"([[{0},"a",true,"ONLINE"],[7,"c",true,"OFFLINE"],[8,"d",false,"ONLINE"],)"
                              R"([{1},"b",true,"ONLINE"]])",
                              node(0), node(1)),
                  "[]");
  const auto vm = create_vm({.pool = 1});
  auto [out, rpc_id] = call({.method = "host-inventory"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->relayed());
  const std::string body = fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"host-inventory","params":{{}}}})", rpc_id);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto got = of(commands(i, "host-inventory"), rpc_id);
    ASSERT_EQ(got.size(), 1u);
    expect_command(got[0], rpc_id, body);
    EXPECT_EQ(got[0].routing_key, fmt::format("node_{}", node(i)));
  }
  auto record = nivaro_test::run(stores().vi().get(rpc_id));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->method, "host-inventory");
  EXPECT_EQ((*record)->params, (json{{"online_node_ids", {node(0), node(1)}}}));
  EXPECT_EQ((*record)->reply, (json{{"data", json::object()}}));
  EXPECT_EQ((*record)->jobs_required, 2);
  EXPECT_EQ((*record)->jobs_processed, 0);
  auto job = nivaro_test::run(stores().jobs().get(rpc_id));
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->method, "host-inventory");
  EXPECT_EQ((*job)->reply_to, client().queue());
  EXPECT_TRUE((*job)->sync);
  EXPECT_EQ((*job)->required, 2);

  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + rpc_id +
       "', now(), 'host-inventory', false, true, 7)");
  const json p2 = {{"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", {{"p2", {{"state", "Consuming"}, {"VMs", {{std::to_string(vm), 3}}}}}}}}}};
  ASSERT_TRUE(deliver(rpc_id, p2));
  ASSERT_TRUE(deliver(rpc_id, json{{"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", json::object()}}}}));
  EXPECT_EQ(client_replies(rpc_id),
            (std::vector<json>{{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", json::object()}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  EXPECT_EQ(scalar(fmt::format("SELECT status_id FROM vm.status_map WHERE vm_id = {}", vm)), "3");
}

TEST_F(InventoryMethods, VmInventoryAsksEveryPoolQueue) {
  // Two pool numbers of this process's own: base 2n-1 up to n × 2.
  auto& config = services().config;
  const auto saved = config;
  config.cluster_node_quantity = static_cast<std::uint32_t>(node(0));
  config.cluster_node_base = static_cast<std::uint32_t>(2 * node(0) - 1);
  services().cluster_options.pools_per_node = 2;
  std::vector<std::pair<std::string, std::string>> bindings;
  for (auto n : {2 * node(0) - 1, 2 * node(0)})
    bindings.emplace_back("VM_xchange", ndd::amqp::numbered_name("v4_pool_z", static_cast<std::uint64_t>(n)));
  auto login = nivaro_test::broker_login("Nivaro_VM");
  ASSERT_TRUE(login);
  auto pools = nivaro_test::AgentSim::start(
      {.login = *login, .queue = nivaro_test::unique_name("inv_pools"), .declare = true, .bindings = bindings});
  ASSERT_TRUE(pools) << pools.error();

  auto [out, rpc_id] = call({.method = "vm-inventory", .params = json::object()});
  config = saved;
  ASSERT_TRUE(out) << out.error().to_string();
  auto settled = (*pools)->settle();
  ASSERT_TRUE(settled);
  const auto got = of(*settled, rpc_id);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].routing_key, bindings[i].second);
    expect_command(got[i], rpc_id,
                   fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"vm-inventory","params":{{"pool_name":"{}"}}}})",
                               rpc_id, 2 * node(0) - 1 + static_cast<std::int32_t>(i)));
  }
  auto record = nivaro_test::run(stores().vi().get(rpc_id));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->method, "vm-inventory");
  EXPECT_EQ((*record)->params, json::object());
  EXPECT_EQ((*record)->jobs_required, 2);
}

TEST_F(InventoryMethods, Refusals) {
  const struct {
    const char* name;
    Call call;
    bool pool_agnostic;
    bool cluster_silent;
    std::int32_t code;
    bool unbound_pool = false;  // one pool queue that no agent listens on
  } kCases[] = {
      {"parameters as a list", {"vm-inventory", json::array({1})}, false, false, -32602},
      {"parameters as a number", {"host-inventory", json(5)}, false, false, -32602},
      {"a restricted caller", {"host-inventory", std::nullopt, false}, false, false, -403},
      {"host-inventory, cluster manager silent", {"host-inventory"}, false, true, -200},
      {"vm-inventory by node, cluster manager silent", {"vm-inventory"}, true, true, -200},
      {"a pool queue no agent listens on", {"vm-inventory"}, false, false, -32603, true},
  };
  services().config.zmq_receive_timeout = 500;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    services().cluster_options.pool_agnostic_inventory = c.pool_agnostic;
    if (c.cluster_silent) cluster_answers(std::nullopt, std::nullopt);
    const auto saved = services().config;
    if (c.unbound_pool) {
      services().config.cluster_node_quantity = static_cast<std::uint32_t>(node(0));
      services().config.cluster_node_base = static_cast<std::uint32_t>(2 * node(0));
      services().cluster_options.pools_per_node = 2;
    }
    auto [out, rpc_id] = call(c.call);
    services().config = saved;
    EXPECT_EQ(code(out), c.code);
    EXPECT_FALSE(vi_exists(rpc_id));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_TRUE(of(commands(0, c.call.method), rpc_id).empty());
    cluster_up();
  }
  services().config.zmq_receive_timeout = 3000;
}

// No node online: nobody would answer, so the (empty) inventory is answered at once and nothing
// is stored or sent.
TEST_F(InventoryMethods, NoNodeOnline) {
  cluster_answers(fmt::format(R"([[{},"a",false,"ONLINE"]])", node(0)), "[]");
  auto [out, rpc_id] = call({.method = "host-inventory"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->relayed());
  EXPECT_EQ(std::move(*out).data(), json::object());
  EXPECT_FALSE(vi_exists(rpc_id));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_TRUE(of(commands(0, "host-inventory"), rpc_id).empty());
}

}  // namespace
}  // namespace inventory_test
