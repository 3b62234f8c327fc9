// The convergence of a stop whose agent answers that the VM does not run there: before the
// observed status is written, every node's VM agent is asked whether the VM runs on it. VM agents
// are played on the real broker (node queues node_61 and node_62), the cluster manager over
// ZeroMQ; the convergence runs as the VM agents' reply area spawns it, on the services' task group.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "callbacks/vm/handlers/start_stop.hpp"
#include "frame/agent_port.hpp"
#include "core/runtime/task_group.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace convergence_test {
namespace {

namespace asio = boost::asio;
namespace handlers = ndd::callbacks::vm::handlers;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using nlohmann::json;

constexpr const char* kVhost = "Nivaro_VM";
constexpr const char* kExchange = "VM_xchange";
constexpr std::int32_t kNodes[] = {61, 62};  // node numbers no other suite's queues use
constexpr std::int64_t kNotRunningHere = -450;
constexpr const char* kAliveElsewhere =
    "VI_REPLY_START_STOP: agent reports the VM is not running here, but it is alive on another node — observed "
    "status left as is";
constexpr const char* kClusterDown = "cluster down";

struct Case {
  const char* name;
  const char* method;
  bool probe_enabled = true;
  bool cluster_fails = false;              // the cluster manager's node status query fails
  std::optional<std::int32_t> running_on;  // the node whose agent reports the VM running
  const char* observed_after;              // vm.status_map status_id (it starts at 6, stopping)
  bool probed;                             // the cluster manager was asked for its nodes
};

// What the agents and the cluster manager answer for the case under way.
struct Scene {
  std::mutex mutex;
  bool cluster_fails = false;
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> running_on;
};
Scene scene;
zmq_test::Peer* cluster = nullptr;

// The stand with the VM agent pool and its command exchange, the VM agents of both nodes and the
// cluster manager; the convergence runs on a task group of its own per case.
class StopConvergence : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "converge", .vhosts = {kVhost}, .client_queue = false}, [] {
      if (auto declared = declare_exchange(kVhost, kExchange); !declared.empty()) return declared;
      auto login = nivaro_test::broker_login(kVhost);
      if (!login) return login.error();
      for (std::int32_t node : kNodes) {
        auto sim = nivaro_test::AgentSim::start({.login = *login,
                                                 .queue = nivaro_test::unique_name("converge-agent"),
                                                 .declare = true,
                                                 .bindings = {{kExchange, fmt::format("node_{}", node)}}});
        if (!sim) return sim.error();
        (*sim)->respond([](const nivaro_test::AgentMessage& m) { return m.method() == "host-inventory"; },
                        [node](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                          answer_inventory(node, m);
                          return std::nullopt;
                        });
        keep(std::move(*sim));
      }
      cluster = &keep(std::make_unique<zmq_test::Peer>([](const zmq_test::Received&) {
        std::lock_guard lock(scene.mutex);
        if (scene.cluster_fails) return zmq_test::Answer::text(json{{"error", kClusterDown}}.dump());
        json list = json::array();
        for (std::int32_t node : kNodes) list.push_back({node, fmt::format("n{}", node), true, "ONLINE"});
        return zmq_test::Answer::text(json{{"response", list}}.dump());
      }));
      auto& config = services().config;
      config.amqp_queue_prefix = nivaro_test::unique_name("conv") + "_";
      config.cluster_management_ip = "127.0.0.1";
      config.cluster_management_port = static_cast<std::uint16_t>(cluster->port());
      config.zmq_receive_timeout = 30000;
      config.vm_liveness_probe_timeout_secs = 30;  // every agent answers: the bound is never reached
      services().amqp.vm = kVhost;
      return std::string();
    });
  }

  static std::shared_ptr<ndd::stores::CallbackWaiters> waiters() { return *stores().callback_waiters(); }

  // The agent's inventory: the VM of the case in status 3 on the node that runs it, 1 elsewhere.
  static void answer_inventory(std::int32_t node, const nivaro_test::AgentMessage& m) {
    json vms = json::object();
    {
      std::lock_guard lock(scene.mutex);
      vms[std::to_string(scene.vm_id)] = scene.running_on == node ? 3 : 1;
    }
    waiters()->signal(m.rpc_id(), {{"result", {{"code", 1}, {"data", {{"vms", {{"VMs", vms}}}}}}}}, true);
  }

  // A VM observed stopping (6) while its stop was under way.
  static void make_vm(std::int32_t id) {
    exec(fmt::format(
        "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
        "VALUES ({0}, 1, 'vm{0}', 1, 1, 1073741824, 1, 1);"
        "INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 6, 50)",
        id));
  }

  // Spawns the convergence as the reply area does and waits until the task group is idle.
  static void converge(const Case& c, std::int32_t vm_id, const std::string& rpc_id) {
    asio::io_context io;
    auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "converge-test");
    auto svc = services();
    svc.config.vm_liveness_probe_enabled = c.probe_enabled ? 1 : 0;
    svc.tasks = tasks;
    const ndd::frame::AgentPort agents(svc, stores());
    const ndd::callbacks::ReplyAreaContext ctx{.postgres = svc.postgres,
                                               .stores = stores(),
                                               .config = svc.config,
                                               .cluster_options = svc.cluster_options,
                                               .agents = agents,
                                               .publish_client_reply = {},
                                               .tasks = tasks};
    ASSERT_TRUE(handlers::spawn_status_convergence(ctx, vm_id, c.method, 1, kNotRunningHere, rpc_id));
    bool idle = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { idle = co_await tasks->join(std::chrono::seconds(60)); },
                   asio::detached);
    io.run();
    EXPECT_TRUE(idle);
  }

  static bool has_row(const std::string& rpc_id) {
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    auto vi = nivaro_test::run(stores().vi().get(rpc_id));
    EXPECT_TRUE(job && vi);
    return (job && *job) || (vi && *vi);
  }
};

TEST_F(StopConvergence, AStopIsWrittenOnlyWhenNoAgentRunsTheVm) {
  const Case cases[] = {
      {"alive on another node: left as is", "vms-stop", true, false, 62, "6", true},
      {"nobody runs it: written", "vms-stop", true, false, std::nullopt, "1", true},
      {"the cluster manager's node query fails: written", "vms-stop", true, true, std::nullopt, "1", true},
      {"probe disabled: written", "vms-stop", false, false, 62, "1", false},
      {"another method is not probed", "vms-restart", true, false, 62, "1", false},
  };
  std::int32_t vm_id = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++vm_id;
    make_vm(vm_id);
    {
      std::lock_guard lock(scene.mutex);
      scene.cluster_fails = c.cluster_fails;
      scene.vm_id = vm_id;
      scene.running_on = c.running_on;
    }
    const std::string rpc_id = nivaro_test::unique_name("stop");
    const std::size_t asked_before = cluster->received().size();
    ScopedCapture capture(Level::Warn);
    converge(c, vm_id, rpc_id);

    EXPECT_EQ(scalar(fmt::format("SELECT status_id FROM vm.status_map WHERE vm_id = {}", vm_id)),
              c.observed_after);
    EXPECT_EQ(cluster->received().size() > asked_before, c.probed);

    const auto alive = capture.with_message(kAliveElsewhere);
    if (c.running_on && c.probed) {
      ASSERT_EQ(alive.size(), 1u);
      EXPECT_EQ(value_as<std::int64_t>(alive[0].field("vm_id")), vm_id);
      EXPECT_EQ(value_as<std::int64_t>(alive[0].field("code")), kNotRunningHere);
      EXPECT_EQ(value_as<std::string>(alive[0].field("method")), "vms-stop");
      EXPECT_EQ(value_as<std::int64_t>(alive[0].field("alive_node")), *c.running_on);
    } else {
      EXPECT_TRUE(alive.empty());
    }
    const auto failed = capture.with_message(fmt::format(
        "VM_LIVENESS: convergence probe failed for vm_id={} ({}), observed status written as before", vm_id,
        ndd::error::DispatcherError::AmqpError(fmt::format("ZMQ error: {}", kClusterDown)).to_string()));
    EXPECT_EQ(failed.size(), c.cluster_fails ? 1u : 0u);

    // Every probe's rows and waiter are gone.
    for (std::int32_t node : kNodes) {
      const std::string probe = fmt::format("{}-live-{}", rpc_id, node);
      EXPECT_FALSE(has_row(probe)) << probe;
      EXPECT_FALSE(waiters()->contains(probe)) << probe;
    }
  }
}

}  // namespace
}  // namespace convergence_test
