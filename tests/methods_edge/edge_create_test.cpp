// edge-create end to end: the method against a migrated database and the request stores, the VM
// creation it runs through the router as the internal principal, that creation's command taken by
// a storage agent played on the real broker (storage-queue-3880), the storage agent's answer handed
// to its reply area, which relays the VM to the VM agent of node_3880, whose answer registers the
// edge, starts its VM and answers the client once. Beside it: the refusals, a creation that fails
// inside the router (no job and no broker user left), and the guest data an edge VM gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "amqp/broker_accounts.hpp"
#include "amqp/message_context.hpp"
#include "callbacks/edge/area.hpp"
#include "callbacks/edge/bootstrap.hpp"
#include "publish/edge.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "background/async_timeout.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "db/entities/network/ports.hpp"
#include "methods/edge/edge_create.hpp"
#include "methods/vm/vm_create_common.hpp"
#include "methods/vm/vms_create.hpp"
#include "nivaro_observability/testing.hpp"
#include "frame/port_source.hpp"
#include "frame/route_row.hpp"
#include "router/route_table.hpp"
#include "router/router.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/local_broker_accounts.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace edge_create_test {
namespace {

namespace me = ndd::methods::edge;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

constexpr std::int32_t kNode = 3880;
constexpr std::int32_t kEdgesVdc = 3881;  // the edges' vDC, with the intranet
constexpr std::int32_t kTenantVdc = 3882;
constexpr std::int32_t kOwner = 38801;
constexpr std::int32_t kIntranet = 38810;  // vDC 3881's
constexpr std::int32_t kTenantNet = 38811;  // vDC 3882's
constexpr std::int32_t kForeign = 38812;    // vDC 3883's only
constexpr const char* kProfile = "7b2c0a52-3b0e-4d7c-9a55-0f0e0d3880aa";
constexpr const char* kCtrlPassword = "shared-ctrl-password-3880";
constexpr const char* kRepo = "https://pkg.example.org/edge/repo";

// Whether the local broker lets `user` in on Edge_vhost with `password`.
bool edge_logs_in(const std::string& user, const std::string& password) {
  nivaro_rabbitmq::RabbitConnectionManager m;
  m.host = nivaro_test::env_or_empty("AMQP_HOST");
  m.port = static_cast<std::uint16_t>(std::stoi(nivaro_test::env_or_empty("AMQP_PORT")));
  m.vhost = "Edge_vhost";
  m.user = user;
  m.password = password;
  return nivaro_test::run([&]() -> boost::asio::awaitable<bool> { co_return (co_await m.connect()).has_value(); });
}

// The broker accounts the method makes, kept for the test.
class FakeBroker final : public ndd::amqp::BrokerAccounts {
 public:
  struct Made {
    std::string user, password, vhost;
  };
  boost::asio::awaitable<ndd::Result<void, std::string>> create_user(std::string user, std::string password,
                                                                     std::string vhost) override {
    {
      std::lock_guard lock(mutex_);
      if (refuse) co_return ndd::unexpected(std::string("broker says no"));
      made.push_back({user, password, vhost});
    }
    if (real) co_return co_await real->create_user(std::move(user), std::move(password), std::move(vhost));
    co_return ndd::Result<void, std::string>{};
  }
  boost::asio::awaitable<ndd::Result<void, std::string>> remove_user(std::string user) override {
    {
      std::lock_guard lock(mutex_);
      removed.push_back(user);
    }
    if (real) co_return co_await real->remove_user(std::move(user));
    co_return ndd::Result<void, std::string>{};
  }
  boost::asio::awaitable<ndd::Result<void, std::string>> grant_edge_rights(std::string user,
                                                                          std::string vhost) override {
    if (real) co_return co_await real->grant_edge_rights(std::move(user), std::move(vhost));
    co_return ndd::Result<void, std::string>{};
  }
  boost::asio::awaitable<ndd::Result<bool, std::string>> has_user(std::string user) override {
    if (real) co_return co_await real->has_user(std::move(user));
    std::lock_guard lock(mutex_);
    co_return std::ranges::any_of(made, [&](const Made& m) { return m.user == user; }) &&
        std::ranges::find(removed, user) == removed.end();
  }
  std::vector<Made> made;
  std::vector<std::string> removed;
  bool refuse = false;
  // When set, the accounts are made on the local broker too, through its management API.
  std::shared_ptr<ndd::amqp::BrokerAccounts> real;

 private:
  std::mutex mutex_;
};

nivaro_test::AgentSim* storage_agent = nullptr;
nivaro_test::AgentSim* vm_agent = nullptr;

ndd::auth::CallerGrants scoped(std::vector<std::pair<std::int32_t, std::int32_t>> entries) {
  ndd::auth::CallerGrants g;
  for (auto [attr, value] : entries) g.scopes.push_back({.attr_id = attr, .value = value, .role_id = 38866});
  return g;
}

struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  bool edge_on = true;
  bool profile = true;
};

class EdgeCreate : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    vm_stand_up({.name = "edgecreate",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {kNode},
                 .storage_nodes = {kNode},
                 .cluster = answer_always(R"({"response":[["zpool_z3880",true,"up",3880]]})"),
                 .seed = fmt::format(R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (3880, 'n3880', '10.38.80.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, consuming) VALUES
                       (388000, 'z3880', 3880, '10.0.38.80', 1, 1, true);
                   INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES (388000, 10, now());
                   INSERT INTO vm.console_lif_port (lif, port) SELECT '10.0.38.80'::inet, g FROM generate_series(5900, 5999) g;
                   INSERT INTO vm.nvmf_console_port_pool (port) SELECT g FROM generate_series(31000, 31199) g
                       ON CONFLICT DO NOTHING;
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, min_size, zvol,
                                              incarnation, net_link_pattern, zero_based_link, default_shell, state,
                                              is_cluster_shared)
                       VALUES ('{}', 'edge', 1, 2, 1, 1, 10485760, 'images/edge', to_timestamp(1700000000),
                               'vtnet%d', true, '/bin/sh', 'active', true);
                   INSERT INTO management.vdc (id, name) VALUES (3881, 'edges'), (3882, 'tenant'), (3883, 'other');
                   INSERT INTO management.an_user (id, name, active, gi_account) VALUES (38801, 'edge-maker', true, false);
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu) VALUES
                       (38810, 2, 'intranet', '10.38.80.0/24', '10.38.80.1', 1500),
                       (38811, 2, 'tenant', '10.38.81.0/24', '10.38.81.1', 1500),
                       (38812, 2, 'foreign', '10.38.82.0/24', '10.38.82.1', 1500);
                   SELECT network.fill_blockaddr(38810, '10.38.80.10', '10.38.80.99');
                   SELECT network.fill_blockaddr(38811, '10.38.81.10', '10.38.81.99');
                   INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES
                       (38810, 3881), (38811, 3881), (38811, 3882), (38812, 3883);
                 )",
                                     kProfile),
                 .then = [] {
                   storage_agent = storage_agent_of(kNode);
                   vm_agent = vm_agent_of(kNode);
                   // The edge routers' host, where a registered edge's queue is made.
                   for (const char* exchange : {"ctrl", "bootstrap"})
                     if (auto ready = nivaro_test::agent_exchange_ready("Edge_vhost", exchange); !ready.empty())
                       return ready;
                   services().amqp.edge = "Edge_vhost";
                   return std::string();
                 }});
  }

  static Called call(std::optional<json> params, const Caller& who = {},
                     std::span<const ndd::frame::RouteRow> table = ndd::router::route_rows()) {
    nivaro_test::FrameSetup setup{
        .grants = who.grants,
        .caller = {.username = "edge-maker", .uid = kOwner},
        .adjust =
            [who](ndd::services::Services& s) {
              s.cluster_options.edge = who.edge_on;
              s.cluster_options.edges_vdc = kEdgesVdc;
              s.cluster_options.edges_intranet_id = kIntranet;
              s.cluster_options.edge_profile =
                  who.profile ? ndd::core::Uuid::parse(kProfile) : std::optional<ndd::core::Uuid>();
              s.cluster_options.edge_repo_uri_rewrite = kRepo;
              s.config.amqp_edge_ctrl_pwd = kCtrlPassword;
              s.config.edge_vm_ssh_authorized_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEdgeKeyForTests edge@test";
              s.config.edge_vm_root_password_hash = "$6$saltsaltsaltsalt$hash";
              s.broker_accounts = broker;
            },
        .router = {.road = &ndd::router::route_request_in, .table = table}};
    return call_method("edge-create", std::move(params), setup, decoded<me::EdgeCreateParams>(&me::edge_create));
  }

  static std::string error_text(const Called& called) {
    if (called.result) return "succeeded";
    return fmt::format("{} {}", code_of(called.result.error()), message_of(called.result.error()));
  }
  static std::string relay_rpc_id(const ScopedCapture& capture, const std::string& rpc_id) {
    for (const auto& e : capture.events()) {
      const auto at = e.message.find("relay_rpc_id=");
      if (e.message.find("rpc_id=" + rpc_id) == std::string::npos || at == std::string::npos) continue;
      return e.message.substr(at + 13, 36);
    }
    return {};
  }
  static json storage_success(std::int32_t vm) {
    return json{{"id", "x"},
                {"jsonrpc", "2.0"},
                {"result",
                 {{"code", 1},
                  {"data",
                   {{"id", vm},
                    {"pool", 388000},
                    {"root_guid", fmt::format("{}01", vm)},
                    {"root_dataset", fmt::format("z3880/.vm_V4/{:09}", vm)},
                    {"os_type", 1},
                    {"disks", json::array({{{"guid", fmt::format("{}02", vm)}, {"slot", 10}, {"size", 23622352896LL},
                                            {"name", fmt::format("z3880/e{}", vm)}}})}}}}}};
  }

  // The request's time-out, as the finaliser runs it; the answers it published to the client.
  static std::vector<std::string> time_out(const std::string& rpc_id) {
    auto published = std::make_shared<std::vector<std::string>>();
    ndd::background::FinalizeDeps deps{
        .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
        .stores = stores(),
        .publish_client_reply = [published](std::string, std::string, std::string body)
            -> boost::asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
          published->push_back(std::move(body));
          co_return ndd::Result<void, ndd::error::DispatcherError>{};
        }};
    ndd::db::entities::api_request::UnrepliedRequest row{
        .id = *ndd::core::Uuid::parse(rpc_id), .method = "edge-create", .params = std::nullopt, .sync_req = true, .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                             ndd::background::FinalizeReason::AgentTimeout));
    return *published;
  }

  void SetUp() override {
    VmStand::SetUp();
    broker = std::make_shared<FakeBroker>();
  }
  void TearDown() override {
    for (const auto& account : broker->made) {
      if (broker->real) (void)nivaro_test::run(broker->real->remove_user(account.user));
      (void)nivaro_test::run(ndd::publish::delete_edge_queue(services(), account.user));
    }
    services().broker_accounts.reset();
    VmStand::TearDown();
  }

  static inline std::shared_ptr<FakeBroker> broker;
};

// ---- The whole creation -------------------------------------------------------------------------

TEST_F(EdgeCreate, TheNestedCreationRegistersTheEdgeStartsItsVmAndAnswersTheClientOnce) {
  ScopedCapture capture(Level::Debug);
  broker->real = nivaro_test::local_broker_accounts();
  const auto called = call(json{{"network_ports", json::array({{{"network_id", kTenantNet}, {"slot", 1}}})},
                                {"vdc_id", kTenantVdc}});
  ASSERT_TRUE(called.result) << error_text(called);
  EXPECT_TRUE(called.result->relayed());
  const std::string relay = relay_rpc_id(capture, called.rpc_id);
  ASSERT_EQ(relay.size(), 36u);

  // The edge's own broker user, with a password of its own on Edge_vhost, which the broker takes.
  ASSERT_EQ(broker->made.size(), 1u);
  const FakeBroker::Made account = broker->made[0];
  EXPECT_EQ(account.vhost, "Edge_vhost");
  EXPECT_GE(account.password.size(), 32u);
  EXPECT_TRUE(broker->removed.empty());
  EXPECT_TRUE(edge_logs_in(account.user, account.password));
  EXPECT_FALSE(edge_logs_in(account.user, kCtrlPassword));
  const std::string edge_id = account.user;

  // The client's job and the creation's, linked; the creation ran as the internal principal and
  // the caller stays named on both jobs and in the line that reports it.
  auto client_job = job(called.rpc_id);
  ASSERT_TRUE(client_job);
  EXPECT_EQ(client_job->method, "edge-create");
  EXPECT_EQ(client_job->edge_id, edge_id);
  EXPECT_EQ(client_job->uid, kOwner);
  auto relay_job = job(relay);
  ASSERT_TRUE(relay_job);
  EXPECT_EQ(relay_job->method, "vms-create");
  EXPECT_EQ(relay_job->parent, called.rpc_id);
  EXPECT_EQ(relay_job->service_id, 15);
  EXPECT_EQ(relay_job->internal, "edge");
  EXPECT_EQ(relay_job->edge_id, edge_id);
  EXPECT_EQ(relay_job->uid, kOwner);
  EXPECT_EQ(relay_job->cm_role, 1);
  EXPECT_EQ(relay_job->gi, "0");
  EXPECT_EQ(relay_job->vdc_id, kTenantVdc);
  EXPECT_EQ(relay_job->reply_to, "");
  bool routed_as_internal = false, reported = false;
  for (const auto& e : capture.events()) {
    if (e.message.find("Routing request: method=vms-create, uid=1, sync=false, vhost=<NULL>, remote=<NULL>") !=
        std::string::npos)
      routed_as_internal = true;
    if (e.message.find(fmt::format("rpc_id={} uid={} edge_id={} creates its VM as uid=1", called.rpc_id, kOwner,
                                   edge_id)) != std::string::npos)
      reported = true;
  }
  EXPECT_TRUE(routed_as_internal);
  EXPECT_TRUE(reported);

  // The storage agent got the edge VM; its guest passes the creation check (users).
  auto sent = commands(*storage_agent, relay);
  ASSERT_EQ(sent.size(), 1u);
  const json& p = sent[0].json.at("params");
  EXPECT_EQ(p.at("name"), "Edge id " + edge_id);
  EXPECT_EQ(p.at("service_id"), 15);
  const json& guest = p.at("guest");
  EXPECT_EQ(guest.at("users").at("root").at("password"), "$6$saltsaltsaltsalt$hash");
  EXPECT_FALSE(guest.contains("user"));
  EXPECT_EQ(guest.at("hostname"), edge_id + ".local");
  const std::string script = guest.at("operator-script").get<std::string>();
  EXPECT_NE(script.find("User=" + edge_id), std::string::npos) << script;
  EXPECT_NE(script.find("Password=" + account.password), std::string::npos);
  EXPECT_EQ(script.find(kCtrlPassword), std::string::npos);
  EXPECT_EQ(script.find("edge_ctrl"), std::string::npos);
  EXPECT_EQ(script.find("SSL_NO_VERIFY"), std::string::npos);
  EXPECT_NE(script.find(fmt::format("'{}'", kRepo)), std::string::npos);
  EXPECT_EQ(script.find("sed -i.BAK -e 's/q9/"), std::string::npos);
  const std::int32_t vm = std::stoi(scalar(fmt::format("SELECT id FROM vm.machine WHERE name = 'Edge id {}'", edge_id)));

  // Storage, then the VM agent: the edge exists, its VM's start went out, the client has one answer.
  ASSERT_TRUE(deliver(relay, storage_success(vm)));
  ASSERT_EQ(commands(*vm_agent, relay).size(), 1u);
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  ASSERT_TRUE(deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                      {.area = &ndd::callbacks::vm::kArea}));
  EXPECT_EQ(scalar(fmt::format("SELECT vm_id || '/' || owner || '/' || vdc_id FROM network.an_edge WHERE id = '{}'",
                               edge_id)),
            fmt::format("{}/{}/{}", vm, kOwner, kTenantVdc));
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("result").at("data").at("edge_id"), edge_id);
  EXPECT_FALSE(job(relay));
  bool started = false;
  for (const auto& e : capture.events())
    if (e.message.find(fmt::format("Starting edge VM id=={}", vm)) != std::string::npos) started = true;
  EXPECT_TRUE(started);
}

// Publishes `body` to `queue` of Edge_vhost through the default exchange as the edge logged in as
// `login` (its pool is `login.user`'s), naming `user_id` (the broker refuses any but the login's)
// and the edge's own queue as reply_to.
std::string publish_as_edge(const nivaro_rabbitmq::RabbitConnectionManager& login, const std::string& queue,
                            const json& body, std::optional<std::string> user_id) {
  namespace rmq = nivaro_rabbitmq;
  return nivaro_test::run([&]() -> boost::asio::awaitable<std::string> {
    static std::set<std::string> pools;
    if (pools.insert(login.user).second)
      if (auto added = co_await rmq::RabbitPools::add_pool(login.user, login, 1); !added) co_return added.error();
    auto ch = co_await rmq::RabbitPools::get_channel(login.user);
    if (!ch) co_return ch.error().to_string();
    rmq::Properties properties;
    properties.content_type = "application/json";
    properties.correlation_id = body.value("id", "");
    properties.reply_to = login.user;
    properties.user_id = std::move(user_id);
    auto sent = co_await ch->publish("", queue, std::move(properties), body.dump());
    (void)co_await ch->close();
    co_return sent ? std::string() : sent.error().to_string();
  });
}

// What the dispatcher's consumer of the bootstrap queue keeps of a message it took.
ndd::amqp::MessageContext consumed(const nivaro_test::AgentMessage& m) {
  ndd::amqp::MessageContext message;
  message.body.assign(m.body.begin(), m.body.end());
  message.reply_to = m.properties.reply_to;
  message.correlation_id = m.properties.correlation_id;
  message.user_id = m.properties.user_id;
  return message;
}

// The created edge as it boots, logged in under the broker user the creation gave it (the
// password its first-boot script carries): it reads its own queue, which the registration
// declared and bound, gets its rules there in answer to its bootstrap request, and is heard only
// under its own user. The dispatcher's consumers of the bootstrap and reply queues are played by a
// queue of the test's own and the entries they hand a message to.
TEST_F(EdgeCreate, TheCreatedEdgeGetsItsRulesUnderItsOwnUserAndIsHeardOnlyUnderIt) {
  ScopedCapture capture(Level::Debug);
  broker->real = nivaro_test::local_broker_accounts();
  services().broker_accounts = broker->real;
  const auto called = call(json{{"network_ports", json::array()}});
  ASSERT_TRUE(called.result) << error_text(called);
  const std::string relay = relay_rpc_id(capture, called.rpc_id);
  ASSERT_EQ(relay.size(), 36u);
  ASSERT_EQ(broker->made.size(), 1u);
  const FakeBroker::Made account = broker->made[0];
  const std::string& edge_id = account.user;
  const std::string script =
      commands(*storage_agent, relay).at(0).json.at("params").at("guest").at("operator-script").get<std::string>();
  ASSERT_NE(script.find("User=" + edge_id + "\\nPassword=" + account.password + "\\n"), std::string::npos) << script;
  const std::int32_t vm = std::stoi(scalar(fmt::format("SELECT id FROM vm.machine WHERE name = 'Edge id {}'", edge_id)));
  ASSERT_TRUE(deliver(relay, storage_success(vm)));
  ASSERT_TRUE(deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                      {.area = &ndd::callbacks::vm::kArea}));
  ASSERT_EQ(client_replies(called.rpc_id).size(), 1u);

  nivaro_rabbitmq::RabbitConnectionManager login;
  login.host = nivaro_test::env_or_empty("AMQP_HOST");
  login.port = static_cast<std::uint16_t>(std::stoi(nivaro_test::env_or_empty("AMQP_PORT")));
  login.vhost = "Edge_vhost";
  login.user = edge_id;
  login.password = account.password;
  auto router = nivaro_test::AgentSim::start({.login = login, .queue = edge_id});
  ASSERT_TRUE(router) << router.error();
  auto test_login = nivaro_test::broker_login("Edge_vhost");
  ASSERT_TRUE(test_login) << test_login.error();
  auto inbox = nivaro_test::AgentSim::start(
      {.login = *test_login, .queue = nivaro_test::unique_name("edgec_in"), .declare = true});
  ASSERT_TRUE(inbox) << inbox.error();
  const auto deployed = [&] {
    return scalar(fmt::format("SELECT deploy_ts IS NOT NULL FROM network.an_edge WHERE id = '{}'", edge_id));
  };

  // Its bootstrap request without its user is not its own; under it, its rules come to its queue.
  const auto bootstrap = [&](const char* id) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "bootstrap"},
                {"params", {{"edge_id", edge_id}, {"base_version", 3}, {"ctrl_version", 4}}}};
  };
  ASSERT_EQ(publish_as_edge(login, (*inbox)->queue(), bootstrap("boot-anon"), std::nullopt), "");
  ASSERT_EQ(publish_as_edge(login, (*inbox)->queue(), bootstrap("boot-own"), edge_id), "");
  auto requests = (*inbox)->wait_for(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].properties.user_id);
  EXPECT_EQ(requests[1].properties.user_id, edge_id);
  ASSERT_TRUE(nivaro_test::run(ndd::callbacks::edge::handle_edge_bootstrap_event(context(), consumed(requests[0]))));
  auto got = (*router)->settle();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(deployed(), "f");
  ASSERT_TRUE(nivaro_test::run(ndd::callbacks::edge::handle_edge_bootstrap_event(context(), consumed(requests[1]))));
  got = (*router)->settle();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].exchange, "bootstrap");
  EXPECT_EQ((*got)[0].properties.correlation_id, "boot-own");
  EXPECT_TRUE((*got)[0].json.at("params").at("data").contains("fw")) << (*got)[0].body;
  EXPECT_EQ(deployed(), "t");

  // Its answer to a command, likewise.
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  journal_row(rpc_id, "edge-get-pfloggs");
  store_job({.rpc_id = rpc_id, .method = "edge-get-pfloggs", .reply_to = client().queue(), .sync = true,
             .required = 1, .edge_id = edge_id});
  const json logs = {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", {{"code", 1}, {"data", {{"log", json::array()}}}}}};
  ASSERT_EQ(publish_as_edge(login, (*inbox)->queue(), logs, std::nullopt), "");
  ASSERT_EQ(publish_as_edge(login, (*inbox)->queue(), logs, edge_id), "");
  auto replies = (*inbox)->wait_for(4);
  ASSERT_EQ(replies.size(), 4u);
  for (std::size_t i : {2u, 3u}) {
    ASSERT_TRUE(deliver_body(rpc_id, replies[i].body,
                             {.area = &ndd::callbacks::edge::kArea, .user_id = replies[i].properties.user_id}));
    EXPECT_EQ(client_replies(rpc_id).size(), i == 2 ? 0u : 1u) << i;
  }
  EXPECT_FALSE(job(rpc_id));

  // It cannot bind its queue anywhere, so no other edge's commands can reach it.
  const auto bound = nivaro_test::run([&]() -> boost::asio::awaitable<std::string> {
    auto ch = co_await nivaro_rabbitmq::RabbitPools::get_channel(login.user);
    if (!ch) co_return ch.error().to_string();
    auto r = co_await ch->queue_bind(edge_id, "ctrl", ndd::core::Uuid::random_v4().to_string());
    if (ch->is_open()) (void)co_await ch->close();
    co_return r ? std::string("bound") : r.error().to_string();
  });
  EXPECT_NE(bound.find("ACCESS_REFUSED"), std::string::npos) << bound;
  router->reset();
}

// Nobody answers the creation: the time-out answers the client once and takes its job; the
// creation's own records stay for their own time-out, and nothing answers the client again.
TEST_F(EdgeCreate, ACreationNobodyAnswersIsAnsweredByTheTimeOutAlone) {
  ScopedCapture capture(Level::Debug);
  const auto called = call(json{{"network_ports", json::array()}});
  ASSERT_TRUE(called.result) << error_text(called);
  const std::string relay = relay_rpc_id(capture, called.rpc_id);
  ASSERT_EQ(relay.size(), 36u);
  ASSERT_EQ(commands(*storage_agent, relay).size(), 1u);

  const auto answered = time_out(called.rpc_id);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_TRUE(json::parse(answered[0]).contains("error")) << answered[0];
  EXPECT_FALSE(job(called.rpc_id));

  // Late answers of both agents reach no client.
  const std::int32_t vm = std::stoi(scalar(
      fmt::format("SELECT id FROM vm.machine WHERE name = 'Edge id {}'", broker->made.at(0).user)));
  (void)deliver(relay, storage_success(vm));
  (void)deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                {.area = &ndd::callbacks::vm::kArea});
  EXPECT_TRUE(no_client_reply(called.rpc_id));
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(EdgeCreate, RefusalsStoreNothingAndMakeNoBrokerUser) {
  const json one_port = json::array({{{"network_id", kTenantNet}, {"slot", 1}}});
  const auto tenant = scoped({{1, kTenantVdc}, {2, kOwner}});
  const struct Case {
    const char* name;
    json params;
    Caller who;
    std::string error;
  } cases[] = {
      {"feature off", {{"network_ports", one_port}}, {.edge_on = false}, "-25030 The edge feature has not been enabled"},
      {"five ports", {{"network_ports", json::array({{}, {}, {}, {}, {}})}}, {}, "-15003 Network ports amount exceeds 4: 5"},
      {"slot 5", {{"network_ports", json::array({{{"slot", 5}}})}}, {}, "-15004 Slot number 5 can't be used within an edge"},
      {"no vDC scope", {{"network_ports", one_port}}, {.grants = scoped({{2, kOwner}})},
       "-15005 You need vDC admin privilege in order to create edges"},
      {"a network of another vDC", {{"network_ports", json::array({{{"network_id", kForeign}}})}}, {.grants = tenant},
       "-15006 You've got no vDC admin privilege at a vDC with network_id==38812 assigned"},
      {"a port without network", {{"network_ports", json::array({{{"slot", 1}}})}}, {.grants = tenant},
       "-15007 A slot without network_id"},
      {"a vDC not held", {{"network_ports", one_port}, {"vdc_id", kEdgesVdc}}, {.grants = tenant},
       "-15009 You need vDC admin privilege at vDC id==3881 to create shared edges there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker->made.clear();
    const auto called = call(c.params, c.who);
    EXPECT_EQ(error_text(called), c.error);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_TRUE(broker->made.empty());
  }
}

// The creation inside the router fails (no OS profile for edges): the error is the client's,
// both jobs and the VM-agent record are gone and the broker user is removed again.
TEST_F(EdgeCreate, ACreationTheRouterRefusesLeavesNoJobAndNoBrokerUser) {
  ScopedCapture capture(Level::Debug);
  broker->real = nivaro_test::local_broker_accounts();
  const auto called = call(json{{"network_ports", json::array()}}, {.profile = false});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -15011);
  std::string relay;
  bool logged = false;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("edge-create: vms-create relay failed: ")) logged = true;
    const auto at = e.message.find("relay_rpc_id=");
    if (at != std::string::npos && e.message.find(called.rpc_id) != std::string::npos)
      relay = e.message.substr(at + 13, 36);
  }
  EXPECT_TRUE(logged);
  ASSERT_EQ(relay.size(), 36u);
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(job(relay));
  EXPECT_FALSE(vi(relay));
  ASSERT_EQ(broker->made.size(), 1u);
  EXPECT_EQ(broker->removed, std::vector<std::string>{broker->made[0].user});
  EXPECT_FALSE(edge_logs_in(broker->made[0].user, broker->made[0].password));
}

// What the creation finds under its own id when it runs, seen by a "vms-create" of the test's own
// that then fails: the creation's job is already there with its links to the client's request.
struct ProbeParams {
  std::optional<json> name;
  static constexpr auto kFields = ndd::params::record<ProbeParams>("Probe", ndd::params::field("name", &ProbeParams::name));
};
struct ProbeStores {
  static ProbeStores from(const ndd::frame::PortSource& source) { return {source.stores()}; }
  const ndd::stores::RequestStores* stores;
};
std::optional<ndd::stores::JobRecord> probed;
boost::asio::awaitable<ndd::frame::MethodResult> probe_creation(ndd::frame::RouteContext& ctx, ProbeParams) {
  auto found = co_await ctx.port<ProbeStores>().stores->jobs().get(ctx.request.id.to_string());
  if (found) probed = *found;
  co_return ndd::unexpected(ndd::error::DispatcherError::InternalError("probe"));
}
constexpr auto kProbeTable = ndd::router::sorted_routes(std::array{
    ndd::router::route<&probe_creation>("vms-create"),
});

TEST_F(EdgeCreate, TheCreationsJobIsStoredBeforeTheCreationRunsAndGoesWithItsFailure) {
  ScopedCapture capture(Level::Debug);
  probed.reset();
  const auto called = call(json{{"network_ports", json::array()}}, {}, kProbeTable);
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -15011);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->parent, called.rpc_id);
  EXPECT_EQ(probed->service_id, 15);
  EXPECT_EQ(probed->internal, "edge");
  EXPECT_FALSE(job(probed->rpc_id));
  EXPECT_FALSE(job(called.rpc_id));
}

// A broker that refuses the edge's user: nothing is stored, nothing is created.
TEST_F(EdgeCreate, ABrokerUserThatCannotBeMadeStopsTheCreation) {
  broker->refuse = true;
  const auto called = call(json{{"network_ports", json::array()}});
  EXPECT_EQ(error_text(called), "-15011 broker user not created: broker says no");
  EXPECT_FALSE(job(called.rpc_id));
}

// ---- The guest data -------------------------------------------------------------------------------

// Every value reaches the first-boot script as one quoted word, whatever it holds.
TEST(EdgeGuest, ValuesAreQuotedWords) {
  const json guest = me::edge_guest_section({.edge_id = "e1",
                                             .broker_password = "pw'; reboot; '",
                                             .ssh_authorized_key = "k",
                                             .root_password_hash = "h",
                                             .repo_uri = "https://r.example/x"});
  const std::string script = guest.at("operator-script").get<std::string>();
  EXPECT_NE(script.find(R"(Password=pw'\''; reboot; '\''\n)"), std::string::npos) << script;
  EXPECT_NE(script.find("/usr/bin/printf '%s\\n' 'https://r.example/x' > /usr/local/etc/nivaro-edge.repo"),
            std::string::npos);
  EXPECT_EQ(guest.at("users"), (json{{"root", {{"ssh-authorized-keys", {"k"}}, {"password", "h"}}}}));
  const json without = me::edge_guest_section({.edge_id = "e1", .broker_password = "p"});
  EXPECT_EQ(without.at("operator-script").get<std::string>().find("nivaro-edge.repo"), std::string::npos);
}

// What `sh -n` says of `script`: "" when it is whole shell.
std::string shell_syntax_errors(const std::string& script) {
  const auto file = nivaro_test::scratch_dir("edge_script") / "operator-script.sh";
  {
    std::ofstream out(file);
    out << script << '\n';
  }
  const std::string command = fmt::format("/bin/sh -n '{}' 2>&1", file.string());
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return "sh could not be run";
  std::string said;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) said += buffer;
  const int status = pclose(pipe.release());
  if (status == 0) return "";
  return said.empty() ? fmt::format("sh -n ended with {}", status) : said;
}

// The guest runs the operator script as it stands: whole shell when the VM creation adds nothing
// (its intranet port has no IPv4 address, as on an IPv6-only intranet) and when it appends its
// own commands, with or without the repository rewrite.
TEST(EdgeGuest, TheOperatorScriptIsShellWithAndWithoutTheCreationsCommands) {
  using Port = ndd::db::entities::network::CreatedVmPort;
  const struct {
    const char* name;
    std::vector<Port> ports;
    bool appended;
  } creations[] = {
      {"an IPv4 intranet address", {Port{.slot = 5, .address = "10.38.80.10"}}, true},
      {"an IPv6-only intranet", {Port{.slot = 5, .address = "fd38:80::10"}}, false},
      {"no intranet address", {Port{.slot = 5}}, false},
  };
  for (const std::optional<std::string>& repo : {std::optional<std::string>(), std::optional<std::string>(kRepo)}) {
    const json guest = me::edge_guest_section({.edge_id = "3ed9e000-0a0a-4a0a-8a0a-00000000e38a",
                                               .broker_password = std::string(64, 'a'),
                                               .ssh_authorized_key = "k",
                                               .root_password_hash = "h",
                                               .repo_uri = repo});
    for (const auto& c : creations) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, repo ? "a repository rewrite" : "no rewrite"));
      json description = {{"guest", guest}};
      ndd::methods::vm::apply_edge_workaround(description, 3880, c.ports, ndd::methods::vm::kVmsCreateLogTarget);
      const std::string script = description.at("guest").at("operator-script").get<std::string>();
      EXPECT_EQ(script.find("ListenAddress 10.38.80.10") != std::string::npos, c.appended) << script;
      EXPECT_EQ(shell_syntax_errors(script), "") << script;
    }
  }
}

}  // namespace
}  // namespace edge_create_test
