#include "support/vm_stand.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "frame/route_row.hpp"
#include "methods/routes.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace nivaro_test {

namespace asio = boost::asio;

namespace {

struct VmStandState {
  std::map<std::int32_t, AgentSim*> vm_agents;
  std::map<std::int32_t, AgentSim*> storage_agents;
  zmq_test::Peer* cluster = nullptr;
  ClusterAnswer initial;
  std::mutex mutex;  // guards `answer`, read by the peer's thread
  ClusterAnswer answer;
};

VmStandState& state() {
  static VmStandState s;
  return s;
}

}  // namespace

ndd::auth::CallerGrants FrameSetup::unrestricted_grants() {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.global = true});
  g.is_global = true;
  return g;
}

void VmStand::vm_stand_up(VmStandOptions options) {
  const bool vm = !options.vm_nodes.empty();
  const bool storage = !options.storage_nodes.empty();
  ReplyStandOptions stand{.name = options.name, .handler = options.handler, .capture_audit = options.capture_audit};
  stand.vhosts.clear();
  if (vm) stand.vhosts.push_back(kVmHost);
  if (storage) stand.vhosts.push_back(kStorageHost);
  stand.vhosts.push_back("mgmt_vhost");
  stand_up(stand, [options = std::move(options), vm, storage]() -> std::string {
    auto& s = state();
    auto& config = services().config;
    config.amqp_queue_prefix = unique_name(options.name) + "_";
    const auto start_agents = [&](const char* host, const char* exchange, const std::vector<std::int32_t>& nodes,
                                  const char* queue_kind, const char* key_form,
                                  std::map<std::int32_t, AgentSim*>& into) -> std::string {
      if (auto declared = declare_exchange(host, exchange); !declared.empty()) return declared;
      auto login = broker_login(host);
      if (!login) return login.error();
      for (std::int32_t node : nodes) {
        auto sim = AgentSim::start({.login = *login,
                                    .queue = unique_name(options.name + queue_kind),
                                    .declare = true,
                                    .bindings = {{exchange, fmt::format(fmt::runtime(key_form), node)}}});
        if (!sim) return sim.error();
        into[node] = &keep(std::move(*sim));
      }
      return {};
    };
    if (vm) {
      if (auto failed = start_agents(kVmHost, kVmExchange, options.vm_nodes, "-vi", "node_{}", s.vm_agents);
          !failed.empty())
        return failed;
      services().amqp.vm = kVmHost;
    }
    if (storage) {
      if (auto failed = start_agents(kStorageHost, kStorageExchange, options.storage_nodes, "-storage",
                                     "storage-queue-{}", s.storage_agents);
          !failed.empty())
        return failed;
      services().amqp.storage = kStorageHost;
    }
    if (options.cluster) {
      s.initial = options.cluster;
      s.answer = options.cluster;
      s.cluster = &keep(std::make_unique<zmq_test::Peer>([](const zmq_test::Received& r) {
        ClusterAnswer answer;
        {
          std::lock_guard lock(state().mutex);
          answer = state().answer;
        }
        return answer(r);
      }));
      config.cluster_management_ip = "127.0.0.1";
      config.cluster_management_port = static_cast<std::uint16_t>(s.cluster->port());
      config.zmq_receive_timeout = 10000;
    }
    if (!options.seed.empty()) exec(options.seed);
    return options.then ? options.then() : std::string();
  });
}

void VmStand::SetUp() {
  ReplyStand::SetUp();
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.answer = s.initial;
}

AgentSim* VmStand::vm_agent_of(std::int32_t node) {
  const auto at = state().vm_agents.find(node);
  return at == state().vm_agents.end() ? nullptr : at->second;
}
AgentSim* VmStand::storage_agent_of(std::int32_t node) {
  const auto at = state().storage_agents.find(node);
  return at == state().storage_agents.end() ? nullptr : at->second;
}
const std::map<std::int32_t, AgentSim*>& VmStand::vm_agents() { return state().vm_agents; }
zmq_test::Peer& VmStand::cluster() { return *state().cluster; }

void VmStand::answer_cluster(ClusterAnswer answer) {
  std::lock_guard lock(state().mutex);
  state().answer = std::move(answer);
}
ClusterAnswer VmStand::answer_always(std::string text) {
  return [text = std::move(text)](const zmq_test::Received&) { return zmq_test::Answer::text(text); };
}

std::vector<std::pair<std::int32_t, AgentMessage>> VmStand::commands(const std::string& rpc_id) {
  std::vector<std::pair<std::int32_t, AgentMessage>> out;
  for (auto& [node, agent] : state().vm_agents)
    for (auto& m : commands(*agent, rpc_id)) out.emplace_back(node, std::move(m));
  return out;
}
std::vector<AgentMessage> VmStand::commands(AgentSim& agent, const std::string& rpc_id) {
  std::vector<AgentMessage> out;
  auto got = agent.settle();
  EXPECT_TRUE(got) << got.error();
  if (!got) return out;
  for (auto& m : *got)
    if (m.properties.correlation_id == rpc_id || m.rpc_id() == rpc_id) out.push_back(std::move(m));
  return out;
}

namespace {

// The method's row among the methods built, as the router would find it; none for a name no
// area routes (a frame for the shared helpers).
const ndd::frame::RouteRow* built_row(std::string_view method) {
  using Rows = std::span<const ndd::frame::RouteRow> (*)() noexcept;
  static constexpr Rows kAreas[] = {
      &ndd::methods::vm_routes,      &ndd::methods::user_routes,    &ndd::methods::security_routes,
      &ndd::methods::auth_routes,    &ndd::methods::auth_security_settings_routes,
      &ndd::methods::storage_routes, &ndd::methods::node_routes,    &ndd::methods::vdc_routes,
      &ndd::methods::unified_storage_routes, &ndd::methods::cluster_routes, &ndd::methods::misc_routes,
      &ndd::methods::os_image_routes};
  for (const Rows rows : kAreas)
    for (const auto& row : rows())
      if (row.name == method) return &row;
  return nullptr;
}

}  // namespace

VmStand::Frame::Frame(const std::string& method, std::optional<nlohmann::json> params, FrameSetup setup,
                      std::shared_ptr<ndd::core::runtime::TaskGroup> tasks)
    : request(ndd::jsonrpc::JsonRpcRequest::create(method, std::move(params))), setup_(std::move(setup)),
      reply_to_(client().queue()), svc_(services()) {
  svc_.tasks = std::move(tasks);
  if (setup_.adjust) setup_.adjust(svc_);
  headers_.sync = true;
  headers_.remote = setup_.remote;
  journal_row(request.id.to_string(), method);
  ctx_.emplace(request, setup_.caller, setup_.grants, headers_, reply_to_, svc_,
               ndd::frame::RouteScope{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                           .stores = &stores(),
                                           .row = built_row(method),
                                           .router = setup_.router});
}

void VmStand::run_loop(const std::function<asio::awaitable<void>(Tasks)>& body) {
  asio::io_context io;
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "vm-stand");
  std::exception_ptr failed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(tasks);
        co_await tasks->join(std::chrono::seconds(10));
      },
      [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
}

std::string VmStand::run_request(const std::string& method, std::optional<nlohmann::json> params,
                                 const FrameSetup& setup, const FrameBody& body) {
  std::optional<Frame> frame;  // kept until the tasks it left have ended
  run_loop([&](Tasks tasks) -> asio::awaitable<void> {
    frame.emplace(method, params, setup, std::move(tasks));
    co_await body(frame->ctx(), frame->request);
  });
  return frame->rpc_id();
}

VmStand::Called VmStand::call_method(const std::string& method, std::optional<nlohmann::json> params,
                                     const FrameSetup& setup, const MethodBody& body) {
  Called out;
  out.rpc_id = run_request(method, std::move(params), setup,
                           [&](ndd::frame::RouteContext& ctx,
                               const ndd::jsonrpc::JsonRpcRequest& request) -> asio::awaitable<void> {
                             out.result = co_await ndd::frame::run_settled(ctx, body(ctx, request));
                           });
  return out;
}

std::optional<ndd::stores::JobRecord> VmStand::job(const std::string& rpc_id) {
  auto got = run(stores().jobs().get(rpc_id));
  EXPECT_TRUE(got);
  return got ? *got : std::nullopt;
}
std::optional<ndd::stores::ViRecord> VmStand::vi(const std::string& rpc_id) {
  auto got = run(stores().vi().get(rpc_id));
  EXPECT_TRUE(got);
  return got ? *got : std::nullopt;
}

std::int32_t VmStand::code_of(const ndd::error::DispatcherError& e) { return e.to_jsonrpc_response(std::nullopt).code; }
std::string VmStand::message_of(const ndd::error::DispatcherError& e) {
  return e.to_jsonrpc_response(std::nullopt).message.value_or("");
}

std::string VmStand::with_vm(std::string text, std::int32_t vm) {
  for (auto at = text.find("{vm}"); at != std::string::npos; at = text.find("{vm}", at))
    text.replace(at, 4, std::to_string(vm));
  return text;
}

}  // namespace nivaro_test
