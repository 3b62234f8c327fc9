// The convergence of a stop whose agent answers that the VM does not run there: before the
// observed status is written, every node's VM agent is asked whether the VM runs on it. VM agents
// are played on the real broker (node queues node_61 and node_62), the cluster manager over
// ZeroMQ; the convergence runs as the VM agents' reply area spawns it, on the services' task group.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "callbacks/vi/handlers/start_stop.hpp"
#include "core/runtime/task_group.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "zmq/peer.hpp"

namespace convergence_test {
namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
namespace handlers = ndd::callbacks::vi::handlers;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using nlohmann::json;

// The pool and the agents' logins share this name, which services() also sets as the VM virtual
// host, so the probes leave through the pool that broker_ready added.
constexpr const char* kVhost = "Nivaro_VM";
constexpr const char* kExchange = "VM_xchange";
constexpr std::int32_t kNodes[] = {61, 62};  // node numbers no other suite's queues use
// Every case hands this code to the convergence as the agent's answer, so the outcomes differ only
// by method, probe switch, cluster state and the agents' inventories. The warning's code field has
// to carry it again.
constexpr std::int64_t kNotRunningHere = -450;
// Looked up in the captured log, so it has to follow the wording of the convergence's warning.
constexpr const char* kAliveElsewhere =
    "VI_REPLY_START_STOP: agent reports the VM is not running here, but it is alive on another node — observed "
    "status left as is";
constexpr const char* kClusterDown = "cluster down";

// Returns the reason the broker cannot be used, or an empty string when it can. The static local
// runs the set-up once per process and keeps its result, so the pool is added a single time and a
// failed first attempt fails each later SetUp with the same reason.
std::string broker_ready() {
  static const std::string reason = nivaro_test::run([]() -> asio::awaitable<std::string> {
    auto login = nivaro_test::broker_login(kVhost);
    if (!login) co_return login.error();
    if (auto added = co_await rmq::RabbitPools::add_pool(kVhost, *login, 2); !added) co_return added.error();
    auto ch = co_await rmq::RabbitPools::get_channel(kVhost);
    if (!ch) co_return ch.error().to_string();
    // The exchange has to exist before SetUp starts the agents, as a queue cannot be bound to an
    // exchange the broker does not know.
    auto declared = co_await ch->exchange_declare({.exchange = kExchange, .type = "direct", .durable = true});
    if (!declared) co_return fmt::format("{}", declared.error());
    (void)co_await ch->close();
    co_return std::string();
  });
  return reason;
}

// The cases are written as positional initialisers, so the order of the fields is part of the
// table: exchanging the two adjacent bools would still compile and turn the probe switch into a
// cluster failure.
struct Case {
  const char* name;
  const char* method;
  bool probe_enabled = true;
  bool cluster_fails = false;              // the cluster manager's node status query fails
  std::optional<std::int32_t> running_on;  // the node whose agent reports the VM running
  const char* observed_after;              // vm.status_map status_id (it starts at 6, stopping)
  bool probed;                             // the cluster manager was asked for its nodes
};

class StopConvergence : public ::testing::Test {
 protected:
  // Builds the world from the outside in: broker, PostgreSQL, SQLite stores with their waiters,
  // and only then the agents and the cluster peer, whose callbacks use what was built before them.
  void SetUp() override {
    ASSERT_EQ(broker_ready(), "");
    try {
      db_ = std::make_unique<nivaro_test::MigratedDatabase>("converge");
    } catch (const std::exception& e) {
      // The constructor reports failure by throwing. GTEST_FAIL turns that into a fatal failure
      // and leaves SetUp, so the test body does not run.
      GTEST_FAIL() << "no migrated database: " << e.what();
    }
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 4}));
    ASSERT_TRUE(pool) << pool.error();
    pg_.emplace(std::move(*pool));

    dir_ = std::filesystem::temp_directory_path() / nivaro_test::unique_name("converge");
    std::filesystem::create_directories(dir_);
    // Set before the migration set is built and run below.
    env_.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + (dir_ / "store.db").string() + "?mode=rwc";
    auto sqlite = nivaro_test::run(ndd::db::sqlite::open_sqlite_pool(s));
    ASSERT_TRUE(sqlite) << sqlite.error();
    auto migrated = nivaro_test::run(ndd::init::migrate::run_migrations(
        *sqlite, "SQLite", ndd::init::migrate::SqliteMigrator::migrations(), false));
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    stores_.emplace();
    ASSERT_TRUE(stores_->set_sqlite_connection(*sqlite));
    stores_->init_callback_waiters();
    // The waiters exist only after init_callback_waiters, hence the order. The pointer is shared
    // with the stores, so a signal given in answer_inventory reaches the waiter a probe registered
    // there.
    waiters_ = *stores_->callback_waiters();

    for (std::int32_t node : kNodes) {
      auto login = nivaro_test::broker_login(kVhost);
      ASSERT_TRUE(login) << login.error();
      // Each node gets an agent with a queue of its own, bound to the direct exchange under its
      // node key. A message routed to node_61 therefore reaches only the first agent, and each
      // agent can answer for its own node.
      auto sim = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("converge-agent"),
                                               .declare = true,
                                               .bindings = {{kExchange, fmt::format("node_{}", node)}}});
      ASSERT_TRUE(sim) << sim.error();
      (*sim)->respond([](const nivaro_test::AgentMessage& m) { return m.method() == "host-inventory"; },
                      [this, node](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                        // The answer goes straight to the waiter within the process, and the empty
                        // return gives the simulator no message of its own to send. That way the
                        // test needs no consumer for agent replies.
                        answer_inventory(node, m);
                        return std::nullopt;
                      });
      agents_.push_back(std::move(*sim));
    }
    // Plays the cluster manager: either an error document or the node list. The flag is read under
    // the lock because the test body changes it between cases while this peer stays up.
    cluster_ = std::make_unique<zmq_test::Peer>([this](const zmq_test::Received&) {
      std::lock_guard lock(mutex_);
      if (cluster_fails_) return zmq_test::Answer::text(json{{"error", kClusterDown}}.dump());
      json list = json::array();
      // A node is a positional array and not an object, for example [61, "n61", true, "ONLINE"].
      for (std::int32_t node : kNodes) list.push_back({node, fmt::format("n{}", node), true, "ONLINE"});
      return zmq_test::Answer::text(json{{"response", list}}.dump());
    });
    prefix_ = nivaro_test::unique_name("conv") + "_";
  }
  // The agents and the peer go first because their callbacks use this fixture's mutex and waiters.
  // The PostgreSQL pool goes before the database it is connected to, and the directory last, after
  // the stores that keep their file in it.
  void TearDown() override {
    agents_.clear();
    cluster_.reset();
    stores_.reset();
    pg_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The agent's inventory: the VM of the case in status 3 on the node that runs it, 1 elsewhere.
  void answer_inventory(std::int32_t node, const nivaro_test::AgentMessage& m) {
    json vms = json::object();
    {
      std::lock_guard lock(mutex_);
      // An empty running_on_ equals no node, so every agent then answers 1. With VM 601 running on
      // 62, node 61 sends {"601": 1} and node 62 sends {"601": 3}.
      vms[std::to_string(vm_id_)] = running_on_ == node ? 3 : 1;
    }
    // Signalled under the id of the probe's own message, which is what ties the answer to the node
    // that was asked.
    waiters_->signal(m.rpc_id(), {{"result", {{"code", 1}, {"data", {{"vms", {{"VMs", vms}}}}}}}}, true);
  }

  // Built anew for each case because the probe switch and the task group differ. The two null
  // pools are deliberate placeholders for this test: the request records go through stores_, which
  // has its own SQLite connection.
  ndd::services::Services services(std::shared_ptr<ndd::core::runtime::TaskGroup> tasks, bool probe_enabled) const {
    ndd::config::Config config;
    config.amqp_queue_prefix = prefix_;
    config.cluster_management_ip = "127.0.0.1";
    // The peer's actual port, so the convergence's node query ends up at the simulated cluster
    // manager.
    config.cluster_management_port = static_cast<std::uint16_t>(cluster_->port());
    config.zmq_receive_timeout = 30000;
    config.vm_liveness_probe_timeout_secs = 30;  // every agent answers: the bound is never reached
    config.vm_liveness_probe_enabled = probe_enabled ? 1 : 0;
    return ndd::services::Services{
        .config = std::move(config),
        .cluster_options = {},
        .postgres = *pg_,
        .security_postgres = ndd::db::PgPool(nullptr),
        .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
        .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
        .mailer = std::nullopt,
        .amqp = {.vm = kVhost, .san = std::nullopt},
        .export_area = {},
        .blocking = {},
        .tasks = std::move(tasks),
    };
  }

  // A VM observed stopping (6) while its stop was under way.
  void make_vm(std::int32_t id) const {
    // The single argument {0} fills both rows and the name, so id 601 gives a machine called
    // vm601. Status 6 is the starting point that tells "left as is" (still 6) from "written" (1).
    db_->exec(fmt::format(
        "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
        "VALUES ({0}, 1, 'vm{0}', 1, 1, 1073741824, 1, 1);"
        "INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 6, 50)",
        id));
  }

  // Spawns the convergence as the reply area does and waits until the task group is idle.
  void converge(const Case& c, std::int32_t vm_id, const std::string& rpc_id) {
    // A fresh context per case: the spawned work is only queued on it and starts when io.run is
    // called further down, after the join has been queued too.
    asio::io_context io;
    auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "converge-test");
    const auto svc = services(tasks, c.probe_enabled);
    // A failed assertion here leaves converge only; the test body goes on to its own checks.
    ASSERT_TRUE(handlers::spawn_status_convergence(svc, *stores_, vm_id, c.method, 1, kNotRunningHere, rpc_id));
    bool idle = false;
    // The limit of 60 seconds lies above the probe's bound of 30, so even a probe that ran into
    // its bound could still finish before the join gives up.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { idle = co_await tasks->join(std::chrono::seconds(60)); },
                   asio::detached);
    // Blocks until the context has no work left, by which time the join has stored its result in
    // idle. The locals captured by reference stay alive throughout.
    io.run();
    EXPECT_TRUE(idle);
  }

  // True if either store still holds a record for the id. A failed read is reported by the
  // expectation and not mistaken for a missing row, and the double test looks first at the read
  // and then at the record.
  bool has_row(const std::string& rpc_id) {
    auto job = nivaro_test::run(stores_->jobs().get(rpc_id));
    auto vi = nivaro_test::run(stores_->vi().get(rpc_id));
    EXPECT_TRUE(job && vi);
    return (job && *job) || (vi && *vi);
  }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pg_;
  std::filesystem::path dir_;
  nivaro_test::ScopedEnv env_;
  std::optional<ndd::stores::RequestStores> stores_;
  std::shared_ptr<ndd::stores::CallbackWaiters> waiters_;
  std::vector<std::unique_ptr<nivaro_test::AgentSim>> agents_;
  std::unique_ptr<zmq_test::Peer> cluster_;
  std::string prefix_;
  // Guards the three fields below, which the test body writes before each case and the callbacks
  // of the agents and the peer read.
  std::mutex mutex_;
  bool cluster_fails_ = false;
  std::int32_t vm_id_ = 0;
  std::optional<std::int32_t> running_on_;
};

// Runs every case against the same database, agents and peer, then checks the stored status,
// whether the cluster manager was asked, the warnings logged and that the probes left nothing
// behind.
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
    // A new id per case, starting at 601, keeps the rows of one case from colliding with those of
    // the next.
    ++vm_id;
    make_vm(vm_id);
    {
      // The answers have to be in place before converge starts, since the probes ask for them
      // while it runs.
      std::lock_guard lock(mutex_);
      cluster_fails_ = c.cluster_fails;
      vm_id_ = vm_id;
      running_on_ = c.running_on;
    }
    const std::string rpc_id = nivaro_test::unique_name("stop");
    // The peer keeps its messages across cases, so only growth beyond this count shows that the
    // current case asked.
    const std::size_t asked_before = cluster_->received().size();
    // Created inside the loop so that a warning of one case is not counted in another.
    ScopedCapture capture(Level::Warn);
    converge(c, vm_id, rpc_id);

    EXPECT_EQ(db_->scalar(fmt::format("SELECT status_id FROM vm.status_map WHERE vm_id = {}", vm_id)),
              c.observed_after);
    EXPECT_EQ(cluster_->received().size() > asked_before, c.probed);

    const auto alive = capture.with_message(kAliveElsewhere);
    // Both conditions are needed: with the probe disabled or for a restart the VM runs on 62 as
    // well, but nobody asks, so no warning may appear.
    if (c.running_on && c.probed) {
      ASSERT_EQ(alive.size(), 1u);
      EXPECT_EQ(value_as<std::int64_t>(alive[0].field("vm_id")), vm_id);
      EXPECT_EQ(value_as<std::int64_t>(alive[0].field("code")), kNotRunningHere);
      EXPECT_EQ(value_as<std::string>(alive[0].field("method")), "vms-stop");
      EXPECT_EQ(value_as<std::int64_t>(alive[0].field("alive_node")), *c.running_on);
    } else {
      EXPECT_TRUE(alive.empty());
    }
    // The expected text is built through the same error type, so the peer's "cluster down" appears
    // as "ZMQ error: cluster down" wrapped in the AMQP error's own wording.
    const auto failed = capture.with_message(fmt::format(
        "VM_LIVENESS: convergence probe failed for vm_id={} ({}), observed status written as before", vm_id,
        ndd::error::DispatcherError::AmqpError(fmt::format("ZMQ error: {}", kClusterDown)).to_string()));
    EXPECT_EQ(failed.size(), c.cluster_fails ? 1u : 0u);

    // Every probe's rows and waiter are gone.
    for (std::int32_t node : kNodes) {
      // A probe's id is the request's id with the node appended, as in <rpc_id>-live-61. Checking
      // both nodes also covers the agent that did not run the VM.
      const std::string probe = fmt::format("{}-live-{}", rpc_id, node);
      EXPECT_FALSE(has_row(probe)) << probe;
      EXPECT_FALSE(waiters_->contains(probe)) << probe;
    }
  }
}

}  // namespace
}  // namespace convergence_test
