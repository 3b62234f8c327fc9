/*
 * Sets up the stand shared by the inventory tests and implements their helpers. Suite set-up draws
 * the node ids, seeds the database with them, starts the simulated cluster manager and points the
 * configuration at it, then binds one simulated agent to each node's routing key. Node ids, agent
 * pointers and the manager's answers are kept in file-wide variables, so SetUp() restores what a
 * test may have changed. A delivered reply passes through handle_inventory_reply into the common
 * frame with kInventoryArea, and the commands it causes are read back with commands().
 */
#include "fixture.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <span>

#include <fmt/format.h>

#include "callbacks/vm/handlers/inventory.hpp"
#include "core/uuid.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace inventory_test {

namespace asio = boost::asio;

namespace {

constexpr const char* kMgmt = "mgmt_vhost";
constexpr const char* kVm = "Nivaro_VM";
constexpr const char* kProfileId = "6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a";
// 64 GiB in bytes, 68719476736. Tests that shrink a node's RAM write this amount back themselves.
constexpr std::int64_t kNodeRam = 64LL << 30;

constexpr ndd::callbacks::RowKey kKeys[] = {&ndd::callbacks::job_method};
constexpr ndd::callbacks::FlowRow kFlows[] = {
    ndd::callbacks::flow<&ndd::callbacks::vm::handle_vi_inventory_reply>("vm-inventory"),
    ndd::callbacks::flow<&ndd::callbacks::vm::handle_vi_inventory_reply>("host-inventory"),
};

// What the cluster manager answers.
struct Cluster {
  // Taken by answer_cluster when it reads a list and by cluster_answers when it replaces them, so
  // a string is not read while it changes.
  std::mutex mutex;
  std::optional<std::string> nodes;
  std::optional<std::string> services;
};
Cluster cluster;

// Not owning: the agents are held by keep(). The pointers are null until the suite is set up, so
// agent() may not be called earlier.
nivaro_test::AgentSim* node_agents[2] = {nullptr, nullptr};
std::int32_t node_ids[2] = {0, 0};
// Not reset between tests, so a VM id is not reused within the process.
std::atomic<std::int32_t> next_vm{1000};

zmq_test::Answer answer_cluster(const zmq_test::Received& r) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and
  // leaves the call name empty.
  const json request = json::parse(r.frames.empty() ? std::string("{}") : r.frames.front(), nullptr, false);
  const std::string call = request.is_object() ? request.value("call", "") : "";
  std::lock_guard lock(cluster.mutex);
  const auto& list = call == "node" ? cluster.nodes : cluster.services;
  if (!list) return zmq_test::Answer::silent();
  // Doubled braces print as single ones, so the list [] goes out as {"response":[]}. The list is
  // pasted in as it is and has to be valid JSON.
  return zmq_test::Answer::text(fmt::format(R"({{"response":{}}})", *list));
}

// Reads node_ids, so the ids must be drawn before the call. The pool guids 9101 and 9102 are
// computed again in create_vm() and have to change together with it.
std::string seed_sql() {
  const auto a = node_ids[0], b = node_ids[1];
  return fmt::format(R"(
    INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
        ({0}, 'host-a', '192.0.2.1', {2}, 16), ({1}, 'host-b', '192.0.2.2', {2}, 16);
    INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet, consuming) VALUES
        (9101, 'p1', {0}, '10.0.0.5', 4, 1, '10.9.0.5', true), (9102, 'p2', {1}, '10.0.0.6', 4, 1, '10.9.0.6', true);
    INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                               def_hv_flt_sigabort_restarts, extra_opts, state, is_cluster_shared)
        VALUES ('{3}', 'freebsd-14', 1, 2, 1, 2, 30, 5, '-profile', 'active', true);
  )", a, b, kNodeRam, kProfileId);
}

// Supplies the area that the stand's handler signature has no room for. rpc_id lives in the
// coroutine's own frame, while ctx and body are only referred to and must outlive the awaited
// call.
asio::awaitable<Outcome> handle_inventory_reply(const ndd::callbacks::ReplyAreaContext& ctx, std::string rpc_id,
                                                std::span<const std::uint8_t> body) {
  co_return co_await ndd::callbacks::handle_reply(kInventoryArea, ctx, std::move(rpc_id), body);
}

}  // namespace

// A reply takes one of three ways: its job's method matches a row of kFlows, its job record is
// missing and keep_as_orphan gets it, or the method matches neither row and to_waiting_method gets
// it with a warning.
const ndd::callbacks::ReplyArea kInventoryArea{
    .tag = "VI_REPLY",
    .log_target = ndd::callbacks::vm::kInventoryLogTarget,
    .completion_log_target = ndd::callbacks::vm::kInventoryLogTarget,
    .missing_job_context = "VI_REPLY: missing JobStore record",
    .flows = kFlows,
    .keys = kKeys,
    .needs = ndd::callbacks::Needs::JobWithMethod,
    .missing = ndd::callbacks::flow<&ndd::callbacks::keep_as_orphan>("").orphan("VI_REPLY: missing JobStore record"),
    .unmatched = ndd::callbacks::flow<&ndd::callbacks::to_waiting_method>("").noting(
        nivaro_observability::Level::Warn, "VI_REPLY: unhandled job_method={}"),
    .record = ndd::callbacks::AreaRecord::VmAgent,
    .trace = ndd::callbacks::ReplyArea::Trace::WithReplyMethod,
};

void InventoryTest::SetUpTestSuite() {
  stand_up({.name = "vi_inventory", .handler = &handle_inventory_reply, .vhosts = {kMgmt, kVm}}, [] {
    std::random_device random;
    // Gives 200000 to 899999 for the first node and the next number for the second.
    node_ids[0] = 200000 + static_cast<std::int32_t>(random() % 700000);
    node_ids[1] = node_ids[0] + 1;
    exec(seed_sql());
    const auto& manager = keep(std::make_unique<zmq_test::Peer>(&answer_cluster));
    auto& config = services().config;
    config.cluster_management_ip = "127.0.0.1";
    config.cluster_management_port = static_cast<std::uint16_t>(manager.port());
    config.zmq_receive_timeout = 3000;
    config.amqp_queue_prefix = "inv_";
    services().amqp.vm = kVm;
    // An empty string means success, here as in the final return; other text is the reason why
    // set-up failed.
    if (auto declared = declare_exchange(kVm, "VM_xchange"); !declared.empty()) return declared;
    auto vm = nivaro_test::broker_login(kVm);
    if (!vm) return vm.error();
    for (int i = 0; i < 2; ++i) {
      // The padding to two digits leaves these six-digit ids alone: 200000 binds node_200000, the
      // same key that a plain node_{} gives.
      auto agent = nivaro_test::AgentSim::start({.login = *vm,
                                                 .queue = nivaro_test::unique_name("inv_node"),
                                                 .declare = true,
                                                 .bindings = {{"VM_xchange", fmt::format("node_{:02}", node_ids[i])}}});
      if (!agent) return agent.error();
      // The address is taken from the kept object, because the local result ends with this
      // iteration.
      node_agents[i] = &keep(std::move(*agent));
    }
    return std::string();
  });
}

void InventoryTest::SetUp() {
  ReplyStand::SetUp();
  // A fatal failure in the base SetUp() returns from that function only; without this check the
  // lines below would run on a stand that is not ready.
  if (HasFatalFailure()) return;
  // Wanted statuses, pool flags, cluster options and the manager's answers outlive a test.
  // Restoring them here keeps a test that stopped at a failed ASSERT from passing its changes on.
  // Node RAM is not among them.
  exec("UPDATE vm.machine SET status = 1; UPDATE storage.pool SET consuming = true");
  services().cluster_options = {};
  cluster_up();
}

std::int32_t InventoryTest::node(int i) { return node_ids[i]; }
std::string InventoryTest::pool(int i) { return i == 0 ? "p1" : "p2"; }
nivaro_test::AgentSim& InventoryTest::agent(int i) { return *node_agents[i]; }

void InventoryTest::cluster_answers(std::optional<std::string> nodes, std::optional<std::string> services) {
  std::lock_guard lock(cluster.mutex);
  cluster.nodes = std::move(nodes);
  cluster.services = std::move(services);
}

void InventoryTest::cluster_up() {
  cluster_answers(fmt::format(R"([[{0},"a",true,"ONLINE"],[{1},"b",true,"ONLINE"]])", node(0), node(1)),
                  fmt::format(R"([["zpool_p1",true,"up",{0}],["zpool_p2",true,"up",{1}]])", node(0), node(1)));
}

std::int32_t InventoryTest::create_vm(const VmSeed& seed) {
  const std::int32_t id = next_vm++;
  // Pool 0 gives 9101 and pool 1 gives 9102, the guids from seed_sql(); another index names no
  // seeded pool.
  const std::int32_t guid = 9101 + seed.pool;
  // Dataset guid and console port are derived from the VM id, so they differ between VMs: VM 1000
  // gets dataset 901000 and port 21000.
  exec(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{2}/vm-{0}', {3}, 1, 0);
    INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                            root_dataset, boot_media, create_completed, locked, nvme, rhost)
        VALUES ({0}, 1, 'vm-{0}', {4}, 2, '{5}', 4, {6}, 2, {3}, {1}, 0, true, false, {7}, {8});
    INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {9});
  )", id, 900000 + id, pool(seed.pool), guid, seed.status, kProfileId, seed.memory, seed.nvme ? "true" : "false",
                   seed.rhost ? std::to_string(*seed.rhost) : "NULL", 20000 + id));
  if (seed.observed)
    exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, {}, 100, now())", id,
                     *seed.observed));
  return id;
}

std::string InventoryTest::open_request(const std::string& method, std::int32_t required, json params,
                                        std::optional<std::string> rpc_id) {
  const std::string id = rpc_id ? *rpc_id : ndd::core::Uuid::random_v4().to_string();
  // An id that is no UUID gets no journal row, just the two store records.
  if (ndd::core::Uuid::parse(id)) journal_row(id, method);
  auto vi = nivaro_test::run(stores().vi().upsert({.rpc_id = id,
                                                   .method = method,
                                                   .params = std::move(params),
                                                   .reply = json{{"data", json::object()}},
                                                   .jobs_required = required}));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(vi) << vi.error().to_string();
  auto job = nivaro_test::run(stores().jobs().upsert(
      {.rpc_id = id, .method = method, .reply_to = client().queue(), .sync = true, .required = required}));
  EXPECT_TRUE(job) << job.error().to_string();
  return id;
}

std::vector<nivaro_test::AgentMessage> InventoryTest::commands(int i, const std::string& method) {
  auto settled = agent(i).settle();
  EXPECT_TRUE(settled) << settled.error();
  std::vector<nivaro_test::AgentMessage> out;
  // EXPECT records the failure but goes on, so the absent list must not be dereferenced below.
  if (!settled) return out;
  for (auto& m : *settled)
    if (m.method() == method) out.push_back(std::move(m));
  return out;
}

}  // namespace inventory_test
