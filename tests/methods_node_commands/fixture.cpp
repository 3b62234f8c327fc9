#include "fixture.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/grants.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace node_commands_test {

namespace {

struct ClusterState {
  std::mutex mutex;
  std::string answer;
  zmq_test::Peer* peer = nullptr;
};

ClusterState& cluster() {
  static ClusterState s;
  return s;
}

}  // namespace

std::string NodeCommands::prepare() {
  auto& c = cluster();
  c.peer = &keep(std::make_unique<zmq_test::Peer>([](const zmq_test::Received&) {
    std::lock_guard lock(cluster().mutex);
    return zmq_test::Answer::text(cluster().answer);
  }));
  auto& config = services().config;
  config.cluster_management_ip = "127.0.0.1";
  config.cluster_management_port = static_cast<std::uint16_t>(c.peer->port());
  config.zmq_receive_timeout = 5000;
  services().cluster_options.node_config_management = 1;
  exec(R"(
    INSERT INTO node.config_class (id, name) VALUES (7, 'loader'), (8, 'rc');
    INSERT INTO node.config_file (id, filename) VALUES (71, 'loader.conf'), (72, 'sysctl.conf');
    INSERT INTO node.config_item (id, name, is_numeric, numeric_min_value, numeric_max_value) VALUES
      (701, 'net.a', true, 1, 100), (702, 'net.b', false, NULL, NULL), (703, 'kern.c', true, NULL, NULL);
    INSERT INTO node.config_file_of_item (item_id, class_id, file_id) VALUES
      (701, 7, 71), (702, 7, 71), (703, 7, 72), (702, 8, 71);
    INSERT INTO node.pkg (id, name) VALUES (801, 'bash'), (802, 'curl');
    INSERT INTO node.smbios_dev_type (id, name) VALUES (1, 'system');
    INSERT INTO node.smbios_props (prop_id, prop_name) VALUES (901, 'manufacturer');
  )");
  return std::string();
}

void NodeCommands::SetUpTestSuite() {
  nodeside_stand_up({.name = "ncmd", .nodes = 3, .capture_audit = true, .capture_orphans = true, .then = &prepare});
}

void NodeCommands::SetUp() {
  NodesideStand::SetUp();
  cluster_lists({listed(node(0)), listed(node(1)), listed(node(2))});
  services().cluster_options.node_config_management = 1;
}

json NodeCommands::listed(std::int32_t id, const std::string& name, bool enabled, const std::string& state) {
  return json{{"id", id}, {"nodename", name}, {"enabled", enabled}, {"state", state}};
}

void NodeCommands::cluster_lists(std::vector<json> entries) {
  cluster_answers(json{{"response", entries}}.dump());
}

void NodeCommands::cluster_answers(std::string text) {
  std::lock_guard lock(cluster().mutex);
  cluster().answer = std::move(text);
}

std::size_t NodeCommands::cluster_requests() { return cluster().peer->received().size(); }

ndd::auth::CallerGrants NodeCommands::unrestricted() { return nivaro_test::global_grants(); }

ndd::auth::CallerGrants NodeCommands::scoped_to_vdc(std::int32_t vdc) { return nivaro_test::vdc_grants({vdc}); }

const ndd::jsonrpc::JsonRpcRequest& NodeCommands::request(const std::string& method, std::optional<json> params) {
  const auto& request = nivaro_test::kept_request(method, std::move(params));
  journal_row(request.id.to_string(), method);
  return request;
}

Routed NodeCommands::route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants,
                           bool sync) {
  return nivaro_test::route_as(request, grants,
                               {.services = services(), .stores = stores(), .reply_to = client().queue(), .sync = sync});
}

Routed NodeCommands::route_with_replies(const ndd::jsonrpc::JsonRpcRequest& request, std::size_t replies,
                                        const ndd::auth::CallerGrants& grants) {
  Routed out = ndd::unexpected(ndd::error::DispatcherError::InternalError("not routed"));
  (void)through_reply_consumer(replies, [&]() -> boost::asio::awaitable<void> {
    out = co_await nivaro_test::route_as_async(request, grants,
                                               {.services = services(), .stores = stores(), .reply_to = client().queue()});
  });
  return out;
}

std::optional<ndd::stores::NodeRecord> NodeCommands::node_record(const std::string& rpc_id) {
  auto got = nivaro_test::run(stores().nodes().get(rpc_id));
  EXPECT_TRUE(got) << got.error().to_string();
  return got ? *got : std::nullopt;
}

json NodeCommands::only_client_reply(const std::string& rpc_id) {
  const auto replies = client_replies(rpc_id);
  EXPECT_EQ(replies.size(), 1u) << "client replies of " << rpc_id;
  return replies.empty() ? json() : replies.front();
}

NodeCommands::ReplyMessage NodeCommands::answer_of(const Node& node, const std::string& rpc_id, const json& reply) {
  return ReplyMessage{.rpc_id = rpc_id, .hostname = node.hostname, .body = reply.dump()};
}

int NodeCommands::code_of(const ndd::error::DispatcherError& e) { return e.to_jsonrpc_response(std::nullopt).code; }
std::string NodeCommands::message_of(const ndd::error::DispatcherError& e) {
  return e.to_jsonrpc_response(std::nullopt).message.value_or("");
}

}  // namespace node_commands_test
