// vms-start, vms-stop and vms-restart against a migrated database, the request stores, VM agents
// played on the real broker (node queues node_71 and node_72) and a cluster manager played over
// ZeroMQ: the command each sends (body, queue, properties), the rows it leaves (vm.machine and
// the pending records), its refusals, and the undo of its claim on every failure after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "core/runtime/task_group.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/vm/liveness.hpp"
#include "domain/vm/speculative_claim.hpp"
#include "methods/vm/vms_restart.hpp"
#include "methods/vm/vms_start.hpp"
#include "methods/vm/vms_stop.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "publish/message.hpp"
#include "router/route_table.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/held_table.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "zmq/peer.hpp"

namespace methods_vm_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
namespace dvm = ndd::domain::vm;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// The simulated agents log in on this vhost and services() hands the same one to the methods, so a
// command and the queue bound for it meet on the same exchange.
constexpr const char* kVhost = "Nivaro_VM";
constexpr const char* kExchange = "VM_xchange";
// Node numbers no other suite's queues use.
constexpr std::int32_t kPoolNode = 71;
constexpr std::int32_t kOtherNode = 72;
// A command for this node is routed to no queue, which is how the tests make a send fail after the
// claim. In the probe test it counts among the silent nodes.
constexpr std::int32_t kQueuelessNode = 73;  // a node row, ONLINE, but no agent queue
constexpr std::int32_t kOfflineNode = 74;     // a node row the cluster manager lists OFFLINE

// What a node's agent answers to the liveness probe.
struct ProbeAnswer {
  // The default kind with an empty list makes {} mean a node that answers and runs none of the
  // seeded VMs.
  enum class Kind { Running, Error, Silent } kind = Kind::Running;
  std::vector<std::int32_t> running;  // VM ids reported in status 3
  // Runs between the arrival of the probe and its answer, so a test can change a row while a start
  // is still waiting to learn where its VM runs.
  std::string before;                 // a statement run before the answer goes
};

// The VM's wanted state and binding, and its change time: "status/rhost/last_node/modified".
struct MachineState {
  // Kept as the text the database returns, with NULL as an empty string. Having modified in the
  // comparison also exposes a write that put the same status and nodes back but moved the change
  // time.
  std::string status, rhost, last_node, modified;
  friend bool operator==(const MachineState&, const MachineState&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show a state in a failed
// comparison.
void PrintTo(const MachineState& s, std::ostream* os) {
  *os << s.status << "/" << s.rhost << "/" << s.last_node << " @" << s.modified;
}

// Fixture for one request at a time. The test thread runs the method on its own event loop, while
// the agents and the cluster manager answer from other threads out of nodes_, probe_answers_ and
// pool_served_. A test sets those answers, runs call() or with_frame(), then reads back the row,
// the stored records and the agents' queues.
class VmPower : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, so TearDown can meet members that
  // were not yet set.
  void SetUp() override {
    ASSERT_EQ(nivaro_test::agent_exchange_ready(kVhost, kExchange), "");
    try {
      db_ = std::make_unique<nivaro_test::MigratedDatabase>("vmpower");
    } catch (const std::exception& e) {
      GTEST_FAIL() << "no migrated database: " << e.what();
    }
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 6}));
    ASSERT_TRUE(pool) << pool.error();
    pg_.emplace(std::move(*pool));
    seed();

    // The store gets a directory of its own. It has to exist before the pool opens, because
    // mode=rwc creates the database file but not the directory around it.
    dir_ = std::filesystem::temp_directory_path() / nivaro_test::unique_name("vmpower");
    std::filesystem::create_directories(dir_);
    env_.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + (dir_ / "store.db").string() + "?mode=rwc";
    auto sqlite = nivaro_test::run(ndd::db::sqlite::open_sqlite_pool(s));
    ASSERT_TRUE(sqlite) << sqlite.error();
    auto migrated = nivaro_test::run(ndd::init::migrate::run_migrations(
        *sqlite, "SQLite", ndd::init::migrate::SqliteMigrator::migrations(), false));
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    // The waiters are taken out before the agents start, since answer_probe signals a probe's
    // answer through them.
    stores_.emplace();
    ASSERT_TRUE(stores_->set_sqlite_connection(*sqlite));
    stores_->init_callback_waiters();
    waiters_ = *stores_->callback_waiters();

    // Nodes 73 and 74 get no agent. Each queue has a unique name and is bound to its node's
    // routing key, so the queue a command lands in tells which node it was sent to.
    for (std::int32_t node : {kPoolNode, kOtherNode}) {
      auto login = nivaro_test::broker_login(kVhost);
      ASSERT_TRUE(login) << login.error();
      auto sim = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("vmpower-agent"),
                                               .declare = true,
                                               .bindings = {{kExchange, fmt::format("node_{}", node)}}});
      ASSERT_TRUE(sim) << sim.error();
      (*sim)->respond([](const nivaro_test::AgentMessage& m) { return m.method() == "host-inventory"; },
                      [this, node](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                        // No reply goes back over the broker: answer_probe wakes the waiting probe
                        // directly through waiters_, and the empty optional tells the simulator to
                        // send nothing.
                        answer_probe(node, m);
                        return std::nullopt;
                      });
      agents_[node] = std::move(*sim);
    }
    cluster_ = std::make_unique<zmq_test::Peer>([this](const zmq_test::Received& r) { return cluster_answer(r); });
    // A prefix of this run's own, handed on by services(). It shows up again in the reply_to of
    // the commands.
    prefix_ = nivaro_test::unique_name("vmp") + "_";
    // This cache is reached through a free function and outlives the fixture, so load figures from
    // an earlier test with the same node numbers could otherwise steer placement.
    ndd::placement::node_load_cache().clear();
  }
  void TearDown() override {
    // The agents and the cluster manager go first, because their callbacks use the database, the
    // waiters and the answer tables. The stores go before the directory that holds their file is
    // removed.
    agents_.clear();
    cluster_.reset();
    stores_.reset();
    pg_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Nodes 71..74, pool z71 served by node 71, vDC 5 with room, VMs:
  //   100 virtio-blk, stopped    101 NVMe-oF, stopped    102 running, served by its pool's node
  //   103 running on node 72 (bound)
  void seed() const {
    // Each node has 64 GiB of RAM and 32 cores, and vDC 5 has 100 cores, 100 GB of RAM and 1000 GB
    // of space. The VMs below take 2 vCPUs and 2 GiB each, so no start is refused for room until a
    // test shrinks one of these figures.
    db_->exec(fmt::format(R"(
      INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
          (71, 'n71', '10.71.0.1/24', 68719476736, 32), (72, 'n72', '10.72.0.1', 68719476736, 32),
          (73, 'n73', '10.73.0.1', 68719476736, 32), (74, 'n74', '10.74.0.1', 68719476736, 32);
      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
          VALUES (7100, 'z71', 71, '10.0.0.71', 1, 1, '10.9.0.71');
      INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                                 def_hv_flt_sigabort_restarts, state, is_cluster_shared)
          VALUES ('6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a', 'freebsd-14', 1, 2, 1, 2, 30, 5, 'active', true);
      INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
      INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
          VALUES (5, 'five', 100, 1000, 100);
    )"));
    add_vm(100, false, 1, "NULL", "NULL");
    add_vm(101, true, 1, "NULL", "NULL");
    // Running with no rhost means served by the pool's own node; VM 103 below has rhost 72 and is
    // therefore bound to a node other than the pool's.
    add_vm(102, true, 3, "NULL", "71");
    add_vm(103, true, 3, "72", "72");
  }
  // rhost and last_node are pasted into the statement as SQL text, hence the string "NULL". The
  // other keys derive from the id: VM 101 gets root dataset 900101, disk 800101, console port 5101
  // and the dataset name z71/.vm/000000101. The fixed change time in the past makes a later write
  // of modified visible.
  void add_vm(std::int32_t id, bool nvme, std::int32_t status, const char* rhost, const char* last_node) const {
    db_->exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z71/.vm/{0:09}', 7100, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, last_node, created, modified)
          VALUES ({0}, 5, 'vm{0}', {2}, 2, '6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a', 4, 2147483648, 2, 7100, {1}, 0,
                  {3}, {4}, {5}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {2}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {6});
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({7}, 'z71/.vm_V4/{0:09}/disk_000000001', 7100, 3, 1073741824);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {7}, 10);
    )", id, 900000 + id, status, nvme ? "true" : "false", rhost, last_node, 5000 + id, 800000 + id));
  }

  // Reads through db_ and not through the pool the methods use, so it shows what a method has
  // committed. The four values come from four statements, so compare them only while nothing is
  // writing the row.
  MachineState state(std::int32_t vm_id) const {
    return {db_->scalar(fmt::format("SELECT status FROM vm.machine WHERE id = {}", vm_id)),
            db_->scalar(fmt::format("SELECT rhost FROM vm.machine WHERE id = {}", vm_id)),
            db_->scalar(fmt::format("SELECT last_node FROM vm.machine WHERE id = {}", vm_id)),
            db_->scalar(fmt::format("SELECT modified FROM vm.machine WHERE id = {}", vm_id))};
  }

  // The cluster manager: node status from `nodes_`, the pool z71 run on node 71.
  zmq_test::Answer cluster_answer(const zmq_test::Received& r) {
    // Two kinds of request are told apart: "service" asks where the pool runs, and whatever else
    // arrives gets the node list.
    const json request = json::parse(r.frames.at(0), nullptr, false);
    std::lock_guard lock(mutex_);
    if (request.value("call", "") == "service")
      return zmq_test::Answer::text(pool_served_ ? R"({"response":[["zpool_z71",true,"up",71]]})"
                                                 : R"({"response":[]})");
    json list = json::array();
    // A row is [71, "n71", true, "ONLINE"]. The map yields the nodes in ascending order, and the
    // probe test relies on that order for the lists in its report.
    for (const auto& [id, state] : nodes_) list.push_back({id, fmt::format("n{}", id), state != "DISABLED", state});
    return zmq_test::Answer::text(json{{"response", list}}.dump());
  }

  void answer_probe(std::int32_t node, const nivaro_test::AgentMessage& m) {
    // A node without an entry gets the default answer. The entry is copied so that the lock is
    // free again before the SQL statement and the signal.
    ProbeAnswer answer;
    {
      std::lock_guard lock(mutex_);
      if (auto it = probe_answers_.find(node); it != probe_answers_.end()) answer = it->second;
    }
    if (!answer.before.empty()) db_->exec(answer.before);
    switch (answer.kind) {
      // With no signal the probe waits until its timeout, which services() sets to one second.
      case ProbeAnswer::Kind::Silent: return;
      case ProbeAnswer::Kind::Error:
        waiters_->signal(m.rpc_id(), {{"error", {{"code", -1}, {"message", "inventory failed"}}}}, false);
        return;
      case ProbeAnswer::Kind::Running: {
        json vms = json::object();
        // A VM with a status other than 3 is in every successful inventory. The probe test expects
        // it in no report, so counting listed VMs instead of running ones would fail there.
        vms["4242"] = 1;
        for (auto id : answer.running) vms[std::to_string(id)] = 3;
        waiters_->signal(m.rpc_id(), {{"result", {{"code", 1}, {"data", {{"vms", {{"VMs", vms}}}}}}}}, true);
        return;
      }
    }
  }
  // Takes the same lock as answer_probe, which may read the table from an agent's thread. The new
  // answer replaces the old one and holds until it is set again.
  void set_probe(std::int32_t node, ProbeAnswer answer) {
    std::lock_guard lock(mutex_);
    probe_answers_[node] = std::move(answer);
  }
  void set_node_state(std::int32_t node, std::string state) {
    std::lock_guard lock(mutex_);
    nodes_[node] = std::move(state);
  }
  // Whether the cluster manager runs the pool z71 anywhere.
  void set_pool_served(bool served) {
    std::lock_guard lock(mutex_);
    pool_served_ = served;
  }

  // Built anew for each frame, so a change to probe_enabled_ counts from the next call on. The job
  // and VI stores are not in here: they reach the methods through the RouteContext, and the SQLite
  // pool is left null.
  ndd::services::Services services(std::shared_ptr<ndd::core::runtime::TaskGroup> tasks) const {
    ndd::config::Config config;
    config.amqp_queue_prefix = prefix_;
    config.cluster_management_ip = "127.0.0.1";
    config.cluster_management_port = static_cast<std::uint16_t>(cluster_->port());
    config.zmq_receive_timeout = 10000;
    // Short, because the probe tests have nodes that do not answer and the wait for them is part
    // of the run time.
    config.vm_liveness_probe_timeout_secs = 1;
    config.vm_liveness_probe_enabled = probe_enabled_ ? 1 : 0;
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

  // The default caller of call() and with_frame(), allowed everywhere, so that a refusal in a test
  // comes from the state of the VM, the node or the quota and not from access rules.
  static ndd::auth::CallerGrants global_grants() {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.global = true});
    g.is_global = true;
    return g;
  }

  // Runs body(ctx) for a request of `method` on a loop of its own until the body and every task
  // it left to the services' task group have ended; the request's rpc_id.
  template <class Body>
  std::string with_frame(const std::string& method, Body body,
                         const ndd::auth::CallerGrants& grants = global_grants()) {
    // The loop runs on the calling thread and io.run() returns once no work is left. The locals
    // below, which the context and the coroutine refer to, therefore outlive both.
    asio::io_context io;
    // The group shares this loop, so work a handler leaves behind, such as putting a claimed row
    // back, also runs inside io.run().
    auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "vmpower-test");
    auto svc = services(tasks);
    const auto request = ndd::jsonrpc::JsonRpcRequest::create(method);
    const ndd::frame::AuthenticatedCaller caller{.uid = 1};
    ndd::amqp::MessageHeaders headers;
    // sync and the reply queue are not used by the tests directly: they come back in the stored
    // job record, where the first test compares them.
    headers.sync = true;
    const std::optional<std::string> reply_to = "client.reply";
    ndd::frame::RouteContext ctx(request, caller, grants, headers, reply_to, svc,
                                      {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                       .stores = &*stores_,
                                       .row = ndd::router::find_route(method)});
    std::exception_ptr failed;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body(ctx);
      // Waits up to ten seconds for what the body left to the group. Without it a test could read
      // the row before the claim has been undone.
      co_await tasks->join(std::chrono::seconds(10));
    }, [&](std::exception_ptr e) { failed = e; });
    io.run();
    // An exception that leaves the coroutine arrives in the completion handler as a pointer.
    // Thrown again here, it fails the test instead of being lost.
    if (failed) std::rethrow_exception(failed);
    return request.id.to_string();
  }

  // The method called as the router would: params decoded by the method's record.
  struct Called {
    std::string rpc_id;
    // Starts as an error so that a body that did not run cannot pass for a success.
    ndd::frame::MethodResult result = ndd::unexpected(DispatcherError::InternalError("not run"));
  };
  Called call(const std::string& method, const json& params,
              const ndd::auth::CallerGrants& grants = global_grants()) {
    Called out;
    out.rpc_id = with_frame(method, [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
      // dispatch takes its arguments by reference. That holds because with_frame does not return
      // before the coroutine has ended, while call() still owns them.
      out.result = co_await ndd::frame::run_settled(ctx, dispatch(ctx, method, params));
    }, grants);
    return out;
  }
  static asio::awaitable<ndd::frame::MethodResult> dispatch(ndd::frame::RouteContext& ctx,
                                                                 const std::string& method, const json& params) {
    // This second request serves only to decode the parameters. The id that ends up in the records
    // and in the command is that of ctx.request, which with_frame returns. A decoding error is
    // returned like a refusal of the method, so the tables can expect -32602 beside the other
    // codes.
    auto request = ndd::jsonrpc::JsonRpcRequest::create(method, params);
    if (method == "vms-start") {
      auto p = ndd::params::parse_params<vmm::VmsStartParams>(request);
      if (!p) co_return ndd::unexpected(p.error());
      co_return co_await vmm::vms_start(ctx, *p);
    }
    if (method == "vms-stop") {
      auto p = ndd::params::parse_params<vmm::VmsStopParams>(request);
      if (!p) co_return ndd::unexpected(p.error());
      co_return co_await vmm::vms_stop(ctx, *p);
    }
    // A name other than the two above ends up here, so a new method needs its own branch before
    // this point.
    auto p = ndd::params::parse_params<vmm::VmsRestartParams>(request);
    if (!p) co_return ndd::unexpected(p.error());
    co_return co_await vmm::vms_restart(ctx, *p);
  }

  // The power commands (not the probes) the agents got for `rpc_id`, once every earlier delivery is in.
  std::vector<std::pair<std::int32_t, nivaro_test::AgentMessage>> commands(const std::string& rpc_id) {
    // Filters by correlation id because a queue may also hold messages of other requests. Both
    // agents are asked, so a command that went to the wrong node, or to two nodes, shows up in the
    // result.
    std::vector<std::pair<std::int32_t, nivaro_test::AgentMessage>> out;
    for (auto& [node, agent] : agents_) {
      auto got = agent->settle();
      EXPECT_TRUE(got) << got.error();
      if (!got) continue;
      for (auto& m : *got)
        if (m.properties.correlation_id == rpc_id && m.method() != "host-inventory") out.emplace_back(node, m);
    }
    return out;
  }
  bool has_job(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores_->jobs().get(rpc_id));
    EXPECT_TRUE(got);
    // The outer value tells whether the store could be read, the inner one whether it holds a
    // record. A failed read has already been reported above and counts as no record.
    return got && *got;
  }
  bool has_vi(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores_->vi().get(rpc_id));
    EXPECT_TRUE(got);
    return got && *got;
  }
  // Neither the probes' records nor their waiters are left.
  void expect_no_probe_left(const std::string& rpc_id) {
    // A probe's id is the request's id with "-live-" and the node number, for example
    // "<rpc_id>-live-72". Nodes 73 and 74 are checked too, since a record could be left for a node
    // that has no agent.
    for (std::int32_t node : {kPoolNode, kOtherNode, kQueuelessNode, kOfflineNode}) {
      const std::string probe = fmt::format("{}-live-{}", rpc_id, node);
      EXPECT_FALSE(has_vi(probe)) << probe;
      EXPECT_FALSE(has_job(probe)) << probe;
      EXPECT_FALSE(waiters_->contains(probe)) << probe;
    }
  }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pg_;
  std::filesystem::path dir_;
  nivaro_test::ScopedEnv env_;
  std::optional<ndd::stores::RequestStores> stores_;
  // Shared with the stores. The agents' callbacks use it from their own threads to answer probes.
  std::shared_ptr<ndd::stores::CallbackWaiters> waiters_;
  std::map<std::int32_t, std::unique_ptr<nivaro_test::AgentSim>> agents_;
  std::unique_ptr<zmq_test::Peer> cluster_;
  std::string prefix_;
  bool probe_enabled_ = true;
  // Guards nodes_, probe_answers_ and pool_served_, which the test thread writes and the agents
  // and the cluster manager read.
  std::mutex mutex_;
  std::map<std::int32_t, std::string> nodes_{
      {kPoolNode, "ONLINE"}, {kOtherNode, "ONLINE"}, {kQueuelessNode, "ONLINE"}, {kOfflineNode, "OFFLINE"}};
  std::map<std::int32_t, ProbeAnswer> probe_answers_;
  bool pool_served_ = true;
};

// ---- What each method sends and leaves ------------------------------------------------------------

TEST_F(VmPower, EachMethodClaimsTheVmStoresItsRecordsAndSendsItsCommand) {
  // One successful call: what is sent, where it must arrive and what it must leave behind. The
  // cases share one database, so the loop sets the rows back before each of them.
  struct Case {
    const char* name;
    const char* method;
    json params;
    const char* setup;          // SQL run first, "" for none
    std::int32_t vm_id;
    std::int32_t node;           // whose agent gets the command
    // Empty when the pool's own node does the work, and then the command has no node_id at all.
    std::optional<std::int32_t> node_param;  // params.node_id
    MachineState after;          // status/rhost/last_node ("" is NULL); modified not compared
    const char* internal;        // the job's context
  };
  // A local start leaves rhost NULL and sets last_node to 71; a remote one sets both to 72. In the
  // placement case nodes 71 and 73 shrink to 2 cores and 4 GiB and 74 is OFFLINE, which leaves 72.
  // The context keeps the values from before the claim, for example status 10 and last_node 9
  // where the setup wrote them.
  const Case cases[] = {
      {"start of a virtio-blk VM on its pool's node", "vms-start", {{"id", 100}, {"hard_timeout", 30}}, "", 100,
       kPoolNode, std::nullopt, {"3", "", "71", ""},
       R"({"prev_admin_status":1,"prev_node":{"rhost":null,"last_node":null}})"},
      {"start on a named node", "vms-start", {{"id", 101}, {"node_id", kOtherNode}, {"noacpi", 1}}, "", 101,
       kOtherNode, kOtherNode, {"3", "72", "72", ""},
       R"({"prev_admin_status":1,"prev_node":{"rhost":null,"last_node":null}})"},
      {"start on the least-loaded node (nodes 71 and 73 are small)", "vms-start", json::array({101, nullptr, nullptr, nullptr}),
       "UPDATE node.node SET cpu_cores = 2, ram = 4294967296 WHERE id IN (71, 73)", 101, kOtherNode, kOtherNode,
       {"3", "72", "72", ""}, R"({"prev_admin_status":1,"prev_node":{"rhost":null,"last_node":null}})"},
      {"a named node that serves the pool makes the start local", "vms-start", {{"id", 101}, {"node_id", kPoolNode}},
       "UPDATE vm.machine SET status = 10, last_node = 9 WHERE id = 101", 101, kPoolNode, std::nullopt,
       {"3", "", "71", ""}, R"({"prev_admin_status":10,"prev_node":{"rhost":null,"last_node":9}})"},
      {"stop on the pool's node", "vms-stop", {{"id", 102}}, "", 102, kPoolNode, std::nullopt, {"1", "", "71", ""},
       R"({"prev_admin_status":3,"prev_node":{"rhost":null,"last_node":71}})"},
      {"stop of a VM bound to another node", "vms-stop", json::array({103, 5, 0}), "", 103, kOtherNode, kOtherNode,
       {"1", "72", "72", ""}, R"({"prev_admin_status":3,"prev_node":{"rhost":72,"last_node":72}})"},
      {"restart on the pool's node", "vms-restart", {{"id", 102}}, "UPDATE vm.machine SET last_node = NULL WHERE id = 102",
       102, kPoolNode, std::nullopt, {"3", "", "71", ""},
       R"({"prev_admin_status":3,"prev_node":{"rhost":null,"last_node":null}})"},
      {"restart of a VM bound to another node", "vms-restart", {{"id", 103}}, "", 103, kOtherNode, kOtherNode,
       {"3", "72", "72", ""}, R"({"prev_admin_status":3,"prev_node":{"rhost":72,"last_node":72}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the claims of the case before: the first one, for instance, leaves VM 100 at status 3
    // with last_node 71, and a second start would then be refused.
    db_->exec("UPDATE vm.machine SET status = 1, rhost = NULL, last_node = NULL WHERE id IN (100, 101);"
              "UPDATE vm.machine SET status = 3, rhost = NULL, last_node = 71 WHERE id = 102;"
              "UPDATE vm.machine SET status = 3, rhost = 72, last_node = 72 WHERE id = 103;"
              "UPDATE node.node SET cpu_cores = 32, ram = 68719476736");
    // The node sizes have just changed in the database, and figures cached by the previous case
    // would hide that from placement. The setup may change them once more, but the cache is still
    // empty then.
    ndd::placement::node_load_cache().clear();
    if (*c.setup) db_->exec(c.setup);
    const auto called = call(c.method, c.params);
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_TRUE(called.result->relayed());

    auto got = commands(called.rpc_id);
    // One command over both agents together, which also rules out a second copy on the other node.
    ASSERT_EQ(got.size(), 1u);
    const auto& [node, m] = got[0];
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(m.exchange, kExchange);
    EXPECT_EQ(m.routing_key, fmt::format("node_{}", c.node));
    EXPECT_EQ(m.properties.correlation_id, called.rpc_id);
    EXPECT_EQ(m.properties.reply_to, prefix_ + "2dispatcher");
    EXPECT_EQ(m.properties.content_type, "application/json");
    // Delivery mode 2 is persistent in AMQP.
    EXPECT_EQ(m.properties.delivery_mode, 2);
    EXPECT_TRUE(!m.properties.headers || m.properties.headers->empty());
    // Compact, members sorted: the body is its own canonical writing.
    EXPECT_EQ(m.body, *ndd::publish::serialize_body(m.json));
    EXPECT_EQ(m.json.at("id"), called.rpc_id);
    EXPECT_EQ(m.json.at("jsonrpc"), "2.0");
    EXPECT_EQ(m.json.at("method"), c.method);
    const json& params = m.json.at("params");
    EXPECT_EQ(params.at("id"), c.vm_id);
    // Checks for the key itself, so a node_id sent as null in a local command would fail here.
    EXPECT_EQ(params.contains("node_id"), c.node_param.has_value());
    if (c.node_param) EXPECT_EQ(params.at("node_id"), *c.node_param);
    // Given by name or by position; absent or null is not sent.
    for (const auto& [key, position] : {std::pair{"hard_timeout", 1}, std::pair{"noacpi", 2}}) {
      // The positions are those of the array form: json::array({103, 5, 0}) gives hard_timeout 5
      // and noacpi 0. A parameter not given reads as null on both sides of the comparison.
      const json given = c.params.is_object() ? c.params.value(key, json()) : c.params.at(position);
      EXPECT_EQ(params.value(key, json()), given) << key;
    }
    const json& item = params.at("item");
    EXPECT_EQ(item.at("id"), c.vm_id);
    // The item shows the claimed state; a remote command carries no pool and the node's console.
    EXPECT_EQ(item.at("admin_status"), std::stoi(c.after.status));
    EXPECT_EQ(item.contains("pool"), !c.node_param.has_value());
    // The remote cases in the table all go to node 72, so its seeded address is written out here.
    // A remote case for another node would need that node's address.
    EXPECT_EQ(item.at("vnc").at("host"), c.node_param ? json("10.72.0.1") : json(nullptr));

    MachineState after = state(c.vm_id);
    // The change time differs from run to run, and the table leaves it empty.
    after.modified.clear();
    EXPECT_EQ(after, c.after);

    auto job = nivaro_test::run(stores_->jobs().get(called.rpc_id));
    ASSERT_TRUE(job && *job);
    // Compares the whole record, so a field not listed here must still have its default value.
    EXPECT_EQ(**job, (ndd::stores::JobRecord{.rpc_id = called.rpc_id,
                                             .method = c.method,
                                             .reply_to = "client.reply",
                                             .sync = true,
                                             .required = 1,
                                             .internal = std::string(c.internal)}));
    auto vi = nivaro_test::run(stores_->vi().get(called.rpc_id));
    ASSERT_TRUE(vi && *vi);
    // A local command is stored with node_id null, unlike in the message, where the key is absent.
    // The pool's guid is stored as text.
    EXPECT_EQ(**vi, (ndd::stores::ViRecord{
                        .rpc_id = called.rpc_id,
                        .method = c.method,
                        .vm_id = c.vm_id,
                        .params = json{{"node_id", c.node_param ? json(*c.node_param) : json(nullptr)},
                                       {"vm_id", c.vm_id}},
                        .jobs_required = 1,
                        .pool_guid = "7100",
                        .pool_name = "z71"}));
    expect_no_probe_left(called.rpc_id);
  }
}

// ---- Refusals: nothing written, nothing stored, nothing sent -------------------------------------

struct Refusal {
  const char* name;
  json params;
  // SQL run before the call, "" for none. It is a raw pointer, so a text built at run time has to
  // outlive run_table.
  const char* setup;
  std::int32_t code;
  const char* message;  // nullptr: the decoder's text, not compared
};

// Adds a table runner that checks a refused call left no trace, then takes the case's setup back.
class VmPowerRefusals : public VmPower {
 protected:
  // vm_id names the row that is watched and reset, not necessarily the VM asked for: the case for
  // VM 102 in the start table still compares the row of VM 101.
  void run_table(const char* method, std::int32_t vm_id, const std::vector<Refusal>& cases,
                 const ndd::auth::CallerGrants& grants = global_grants()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (*c.setup) db_->exec(c.setup);
      // Read after the setup, so the setup's own writes do not count as changes by the method.
      const MachineState before = state(vm_id);
      const auto called = call(method, c.params, grants);
      ASSERT_FALSE(called.result) << c.name;
      const auto reply = called.result.error().to_jsonrpc_response(std::nullopt);
      EXPECT_EQ(reply.code, c.code) << called.result.error().debug_string();
      if (c.message) EXPECT_EQ(reply.message.value_or(""), c.message);
      // Includes modified, so a claim that was made and then undone would be noticed if it moved
      // the change time.
      EXPECT_EQ(state(vm_id), before);
      EXPECT_FALSE(has_job(called.rpc_id));
      EXPECT_FALSE(has_vi(called.rpc_id));
      EXPECT_TRUE(commands(called.rpc_id).empty());
      expect_no_probe_left(called.rpc_id);
      // Takes back what the setups change, but not status, disk assignments or role rows: a case
      // that touches those affects the ones after it. The last update has no WHERE, because one
      // setup raises the vCPU count of VMs 102 and 103 whichever VM the table watches.
      db_->exec(fmt::format(
          "DELETE FROM vm.migration_state; UPDATE management.vdc SET quota_ram_gb = 100, quota_space_gb = 1000, "
          "quota_cpu_cores = 100; UPDATE node.node SET ram = 68719476736; UPDATE vm.machine SET locked = false, "
          "hw_version = 4, os_type = 2, create_completed = false WHERE id = {}; UPDATE vm.machine SET cpu_count = 2",
          vm_id));
      set_node_state(kQueuelessNode, "ONLINE");
      // From here on the pool is served again and both agents give their default answer. A test
      // that sets either before run_table therefore affects the first case of that table only.
      set_pool_served(true);
      set_probe(kPoolNode, {});
      set_probe(kOtherNode, {});
    }
  }
  // The caller sees vDC 5 through role 2, but is granted the method in vDC 6 only.
  static constexpr const char* kSeenThroughAnotherRole =
      "INSERT INTO management.user_role (user_id, role_id) VALUES (1, 2) ON CONFLICT DO NOTHING; "
      "INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (1, 2, 1, 5) "
      "ON CONFLICT DO NOTHING";
  // The seeded VMs are in vDC 5, so this grant covers none of them. Since role 2 makes the VM
  // visible, the expected refusal is -403 and not the -429 of a VM outside the caller's scope.
  static ndd::auth::CallerGrants granted_in_vdc_6() {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = 6, .role_id = 3});
    return g;
  }
  // The running VMs' vCPUs add up beyond what the quota figures can hold.
  static constexpr const char* kQuotaUnreadable = "UPDATE vm.machine SET cpu_count = 2147483647 WHERE id IN (102, 103)";
  static constexpr const char* kNoPoolNode = "Node for pool 'z71' not found via cluster manager";

  // A template whose {} takes the VM id. run_table deletes the row after the case, otherwise the
  // cases that follow would be refused for the migration as well.
  static constexpr const char* kActiveMigration =
      "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
      "VALUES (gen_random_uuid(), {}, 1, 'running', 'preparing', 0)";
};

// VMs 102 and 103 already hold 4 vCPUs and 4 GiB of vDC 5, so a quota of 1 core or 1 GB is too
// small before VM 101 adds its own 2 and 2. In the node RAM case node 72 shrinks to 1 GiB, less
// than the 2 GiB the VM asks for.
TEST_F(VmPowerRefusals, Start) {
  // Held in a local because the table keeps just the pointer from c_str().
  const std::string migration = fmt::format(kActiveMigration, 101);
  run_table("vms-start", 101, {
      {"params of three elements", json::array({101, nullptr, nullptr}), "", -32602,
       "invalid length 3, expected struct Params with 4 elements"},
      {"id 0", {{"id", 0}}, "", -32602,
       R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"a migration is running", {{"id", 101}}, migration.c_str(), -1611,
       "Another migration is already in progress for this VM"},
      {"no such VM", {{"id", 4242}}, "", -418, "VM id==4242 doesn't exists"},
      {"locked", {{"id", 101}}, "UPDATE vm.machine SET locked = true WHERE id = 101", -409, "VM is locked"},
      {"hard_timeout above 999", {{"id", 101}, {"hard_timeout", 1000}}, "", -407, "Bad hard_timeout param value"},
      {"noacpi above 1", {{"id", 101}, {"noacpi", 2}}, "", -408, "Bad noacpi param value"},
      {"virtio-blk VM on another node", {{"id", 100}, {"node_id", kOtherNode}}, "", -460,
       "virtio-blk VM: start only on the pool node"},
      {"Windows before its first setup, on another node", {{"id", 101}, {"node_id", kOtherNode}},
       "UPDATE vm.machine SET os_type = 7 WHERE id = 101", -459,
       "Windows: finish setup on the pool node before remote start"},
      {"node_id 100", {{"id", 101}, {"node_id", 100}}, "", -443, "node_id param has bad value"},
      {"node_id of no node", {{"id", 101}, {"node_id", 75}}, "", -442,
       "node_id param value exceeds cluster nodes quantity"},
      {"node_id of an OFFLINE node", {{"id", 101}, {"node_id", kOfflineNode}}, "", -443, "node_id param has bad value"},
      {"CPU quota", {{"id", 101}}, "UPDATE management.vdc SET quota_cpu_cores = 1", -415, "vDC CPU cores quota depleted"},
      {"RAM quota", {{"id", 101}}, "UPDATE management.vdc SET quota_ram_gb = 1", -414, "vDC RAM quota depleted"},
      {"storage quota", {{"id", 101}}, "UPDATE management.vdc SET quota_space_gb = -1", -413,
       "vDC storage quota depleted"},
      {"quota figures unreadable", {{"id", 101}, {"node_id", kPoolNode}}, kQuotaUnreadable, -417,
       "Internal error while getting quota usage info"},
      {"node RAM", {{"id", 101}, {"node_id", kOtherNode}}, "UPDATE node.node SET ram = 1073741824 WHERE id = 72", -440,
       "Cluster RAM has been depleted"},
      {"hardware version 3", {{"id", 101}}, "UPDATE vm.machine SET hw_version = 3 WHERE id = 101", -419,
       "Failed to retreive v4 vm item: hw_version < 4 not supported"},
      {"already wanted running", {{"id", 102}}, "", -457, "Unable to start VM having admin_status==3 already"},
      {"suspended", {{"id", 101}}, "UPDATE vm.machine SET status = 11 WHERE id = 101", -455,
       "VM has suspended status; unable to start"},
      {"another status", {{"id", 101}}, "UPDATE vm.machine SET status = 5 WHERE id = 101", -456,
       "Unable to start VM with admin_status==5"},
  });
  // The last two cases left status 5 behind, which run_table does not reset. With it the starts
  // below would be refused before the reason they test.
  db_->exec("UPDATE vm.machine SET status = 1 WHERE id = 101");
  // The row says stopped while node 72 reports the VM running, so the refusal can come only from
  // the probe. A start on node 71 is answered with -461.
  set_probe(kOtherNode, {ProbeAnswer::Kind::Running, {101}});
  run_table("vms-start", 101, {
      {"running on another node", {{"id", 101}, {"node_id", kPoolNode}}, "", -461,
       "VM is running on another cluster node; unable to start"},
  });
  // Set again because run_table cleared it after the case above. Now the VM runs on the very node
  // the start names, and the answer is -457 although the row still has status 1.
  set_probe(kOtherNode, {ProbeAnswer::Kind::Running, {101}});
  run_table("vms-start", 101, {
      {"running on the named node", {{"id", 101}, {"node_id", kOtherNode}}, "", -457,
       "Unable to start VM having admin_status==3 already"},
  });
  // A clone locks its source while the start probes where the VM runs: the claim leaves it alone.
  set_probe(kPoolNode, {ProbeAnswer::Kind::Running, {}, "UPDATE vm.machine SET locked = true WHERE id = 101"});
  // The VM is unlocked when the call begins, so a lock check made before the probe passes. The
  // refusal shows that the lock is looked at again when the row is claimed. MachineState has no
  // lock column, so the unchanged-row check is not disturbed.
  run_table("vms-start", 101, {
      {"locked while its liveness was probed", {{"id", 101}}, "", -409, "VM is locked"},
  });
  // Node 74 is OFFLINE from the start, so no node is left for placement. run_table brings node 73
  // back after the first case, but the second one is refused for its scope and not for placement.
  for (std::int32_t node : {kPoolNode, kOtherNode, kQueuelessNode}) set_node_state(node, "OFFLINE");
  run_table("vms-start", 101, {
      {"no node to place it on", {{"id", 101}}, "", -458, "All nodes are offline or unavailable for auto placement"},
      {"a VM without disks is not in scope", {{"id", 101}}, "DELETE FROM vm.disk_assignment WHERE machine_id = 101",
       -429, "No VM with ID==101 in users scope"},
  });
  for (std::int32_t node : {kPoolNode, kOtherNode, kQueuelessNode}) set_node_state(node, "ONLINE");
  // Puts back the row the last case deleted, with the guid add_vm derives for VM 101, so that the
  // calls below find the VM in scope again.
  db_->exec("INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (101, 800101, 10)");
  // Applies to the next case only, which is why that case has a table of its own.
  set_pool_served(false);
  run_table("vms-start", 101, {
      {"the cluster manager runs the pool nowhere", {{"id", 101}, {"node_id", kPoolNode}}, "", -219, kNoPoolNode},
  });
  run_table("vms-start", 101, {{"granted in another vDC", {{"id", 101}}, kSeenThroughAnotherRole, -403, "Access denied"}},
            granted_in_vdc_6());
}

// A stop takes three parameters, one fewer than a start, as it has no node_id. VM 102 has no
// rhost, so the stop needs the cluster manager to tell which node serves the pool.
TEST_F(VmPowerRefusals, Stop) {
  const std::string migration = fmt::format(kActiveMigration, 102);
  run_table("vms-stop", 102, {
      {"params of two elements", json::array({102, nullptr}), "", -32602,
       "invalid length 2, expected struct Params with 3 elements"},
      {"noacpi not a number", {{"id", 102}, {"noacpi", true}}, "", -32602, nullptr},
      {"a migration is running", {{"id", 102}}, migration.c_str(), -1611,
       "Another migration is already in progress for this VM"},
      {"no such VM", {{"id", 4242}}, "", -418, "VM id==4242 doesn't exists"},
      {"locked", {{"id", 102}}, "UPDATE vm.machine SET locked = true WHERE id = 102", -409, "VM is locked"},
      {"hard_timeout above 999", {{"id", 102}, {"hard_timeout", 1000}}, "", -407, "Bad hard_timeout param value"},
      {"noacpi above 1", {{"id", 102}, {"noacpi", 2}}, "", -408, "Bad noacpi param value"},
      {"hardware version 3", {{"id", 102}}, "UPDATE vm.machine SET hw_version = 3 WHERE id = 102", -419,
       "Failed to retreive v4 vm item: hw_version < 4 not supported"},
  });
  set_pool_served(false);
  run_table("vms-stop", 102, {{"the cluster manager runs the pool nowhere", {{"id", 102}}, "", -219, kNoPoolNode}});
  run_table("vms-stop", 102, {{"granted in another vDC", {{"id", 102}}, kSeenThroughAnotherRole, -403, "Access denied"}},
            granted_in_vdc_6());
}

// VM 102 already counts as running, so the CPU case sets the quota to -1, which whatever is in use
// exceeds.
TEST_F(VmPowerRefusals, Restart) {
  const std::string migration = fmt::format(kActiveMigration, 102);
  run_table("vms-restart", 102, {
      {"a migration is running", {{"id", 102}}, migration.c_str(), -1611,
       "Another migration is already in progress for this VM"},
      {"no such VM", {{"id", 4242}}, "", -418, "VM id==4242 doesn't exists"},
      {"locked", {{"id", 102}}, "UPDATE vm.machine SET locked = true WHERE id = 102", -409, "VM is locked"},
      {"hard_timeout above 999", {{"id", 102}, {"hard_timeout", 1000}}, "", -407, "Bad hard_timeout param value"},
      {"CPU quota already exceeded", {{"id", 102}}, "UPDATE management.vdc SET quota_cpu_cores = -1", -415,
       "vDC CPU cores quota depleted"},
      {"quota figures unreadable", {{"id", 102}}, kQuotaUnreadable, -417,
       "Internal error while getting quota usage info"},
      {"hardware version 3", {{"id", 102}}, "UPDATE vm.machine SET hw_version = 3 WHERE id = 102", -419,
       "Failed to retreive v4 vm item: hw_version < 4 not supported"},
  });
  set_pool_served(false);
  run_table("vms-restart", 102, {{"the cluster manager runs the pool nowhere", {{"id", 102}}, "", -219, kNoPoolNode}});
  run_table("vms-restart", 102,
            {{"granted in another vDC", {{"id", 102}}, kSeenThroughAnotherRole, -403, "Access denied"}},
            granted_in_vdc_6());
}

// ---- A failure after the claim puts the claimed row back -----------------------------------------

TEST_F(VmPower, AFailureAfterTheClaimLeavesTheVmAsItWas) {
  // A call that gets as far as its claim and then fails. The code tells the two causes apart:
  // -32603 for a command no queue takes, -418 for a VM whose agent view cannot be read.
  struct Case {
    const char* name;
    const char* method;
    json params;
    const char* setup;
    std::int32_t vm_id;
    std::int32_t code;
  };
  // Node 73 is ONLINE and passes the checks, but the command finds no queue there. Deleting the
  // console port leaves the VM without its view. The setups are not undone, so the order matters:
  // VM 101 must go through its queue case before its port is deleted, as it would end in -418
  // afterwards.
  const Case cases[] = {
      {"start: no agent queue on the named node", "vms-start", {{"id", 101}, {"node_id", kQueuelessNode}}, "", 101,
       -32603},
      {"start: the agent's view of the VM is gone", "vms-start", {{"id", 101}},
       "DELETE FROM vm.nvmf_console_port WHERE vm_id = 101", 101, -418},
      {"stop: no agent queue on the bound node", "vms-stop", {{"id", 103}},
       "UPDATE vm.machine SET rhost = 73 WHERE id = 103", 103, -32603},
      {"stop: the agent's view of the VM is gone", "vms-stop", {{"id", 102}},
       "DELETE FROM vm.nvmf_console_port WHERE vm_id = 102", 102, -418},
      {"restart: no agent queue on the bound node", "vms-restart", {{"id", 103}},
       "UPDATE vm.machine SET rhost = 73 WHERE id = 103", 103, -32603},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec(c.setup);
    // Read after the setup: for VM 103 the row to come back to has rhost 73, not the seeded 72.
    const MachineState before = state(c.vm_id);
    // Opened anew for each case, so the count below covers this call alone.
    ScopedCapture capture(Level::Info);
    const auto called = call(c.method, c.params);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(called.result.error().to_jsonrpc_response(std::nullopt).code, c.code)
        << called.result.error().debug_string();
    // Status and nodes are compared one by one and modified is left out, because the claim and its
    // undo are both writes to the row.
    EXPECT_EQ(state(c.vm_id).status, before.status);
    EXPECT_EQ(state(c.vm_id).rhost, before.rhost);
    EXPECT_EQ(state(c.vm_id).last_node, before.last_node);
    // An unchanged row alone would also fit a call that made no claim. The single message shows
    // that a claim was made and taken back once.
    EXPECT_EQ(capture.with_message(fmt::format("{}: speculative change of vm_id={} reverted", c.method, c.vm_id)).size(),
              1u);
    EXPECT_FALSE(has_job(called.rpc_id));
    EXPECT_FALSE(has_vi(called.rpc_id));
    expect_no_probe_left(called.rpc_id);
  }
}

// A handler cancelled between its claim and its command (the request ended): the service's task
// group puts the row back.
TEST_F(VmPower, ACancelledHandlerLeavesTheVmAsItWas) {
  using namespace boost::asio::experimental::awaitable_operators;
  const MachineState before = state(102);
  // Holds the table that the stop reads after its claim, which stalls the handler between the
  // claim and the command for as long as the test needs.
  auto held = std::make_unique<nivaro_test::HeldTable>(db_->url(), "vm.nvmf_console_port");
  bool cancelled = false;
  with_frame("vms-stop", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    // Ends once the stop has claimed the VM: the handler then waits for its view of it.
    auto claimed = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls until the claim has turned status 3 into 1, giving the loop back to the handler
      // between looks. There is no limit in here: if the stop ended first, the || below would
      // cancel this wait.
      while (state(102).status != "1") {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // The operator cancels whichever side is still running when the other ends. Index 1 means the
    // claim was seen first and the stop was cut off in the middle; index 0 would mean the stop had
    // finished and the test had shown nothing.
    auto out = co_await (ndd::frame::run_settled(ctx, vmm::vms_stop(ctx, {.id = 102})) || claimed());
    cancelled = out.index() == 1;
    // Released after the race is decided, so the handler could not get past its read, and before
    // with_frame joins the task group that puts the row back.
    held->release();
  });
  EXPECT_TRUE(cancelled);
  // with_frame has joined the group by now, so the row is read after the undo.
  EXPECT_EQ(state(102).status, before.status);
  EXPECT_EQ(state(102).rhost, before.rhost);
  EXPECT_EQ(state(102).last_node, before.last_node);
}

// The revert is a compare-and-set on the claimed status: a change made in between stands.
TEST_F(VmPower, ARevertLeavesALaterChangeAlone) {
  using dvm::RevertOutcome;
  // What happens to the row between a claim and its undo, and what the undo must then report and
  // leave.
  const struct {
    const char* name;
    const char* in_between;
    RevertOutcome outcome;
    const char* status;
  } cases[] = {
      {"nothing in between", "", RevertOutcome::Reverted, "1"},
      {"another request set status 5", "UPDATE vm.machine SET status = 5 WHERE id = 101", RevertOutcome::Superseded,
       "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the row as a remote start would leave it, so revert_claim can be tested without
    // running a start.
    db_->exec("UPDATE vm.machine SET status = 3, rhost = 72, last_node = 72 WHERE id = 101");
    if (*c.in_between) db_->exec(c.in_between);
    RevertOutcome outcome{};
    with_frame("vms-start", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
      // The claim names VM 101, the claimed status 3 and the state before it: status 1, no rhost,
      // last_node 9. With status still 3 those values are written back. With status 5 the
      // comparison fails and nothing is written, so last_node stays 72.
      outcome = co_await dvm::revert_claim(ctx.cleanup(), {"test", "vms-start", 101, 3, {1, std::nullopt, 9}});
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(state(101).status, c.status);
    EXPECT_EQ(state(101).last_node, c.outcome == RevertOutcome::Reverted ? "9" : "72");
  }
}

// ---- The liveness probe ---------------------------------------------------------------------------

TEST_F(VmPower, TheProbeReportsWhatTheNodesRunAndLeavesNoRecord) {
  using Kind = ProbeAnswer::Kind;
  // Node 73 has no agent and is silent in each case. The alive map goes from VM to node, so when
  // both nodes report VM 101 it can keep just one of them, and node 71 stays.
  const struct Case {
    const char* name;
    ProbeAnswer pool_node, other_node;
    std::vector<std::int32_t> answered, silent;
    std::map<std::int32_t, std::int32_t> alive;
  } cases[] = {
      {"both answer, nothing runs", {}, {}, {71, 72}, {73}, {}},
      {"one VM on each node", {Kind::Running, {101}}, {Kind::Running, {102}}, {71, 72}, {73}, {{101, 71}, {102, 72}}},
      {"split brain keeps the lower node", {Kind::Running, {101}}, {Kind::Running, {101}}, {71, 72}, {73}, {{101, 71}}},
      {"an error answer is silence", {Kind::Error, {}}, {Kind::Running, {102}}, {72}, {71, 73}, {{102, 72}}},
      {"a node that does not answer", {}, {Kind::Silent, {}}, {71}, {72, 73}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_probe(kPoolNode, c.pool_node);
    set_probe(kOtherNode, c.other_node);
    ndd::Result<dvm::LivenessProbeReport, DispatcherError> report = ndd::unexpected(DispatcherError::InternalError("not run"));
    const std::string rpc_id = with_frame("vms-start", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
      // The second argument is the stem of the probes' ids. Passing the request's id lets
      // expect_no_probe_left look for them afterwards.
      report = co_await dvm::probe_vm_liveness(ctx, ctx.request.id.to_string());
    });
    ASSERT_TRUE(report) << report.error().debug_string();
    EXPECT_EQ(report->probed, (std::vector<std::int32_t>{71, 72, 73}));  // the ONLINE nodes, in list order
    EXPECT_EQ(report->answered, c.answered);
    EXPECT_EQ(report->silent, c.silent);
    EXPECT_EQ(report->alive, c.alive);
    expect_no_probe_left(rpc_id);
  }
  // Read when the next frame builds its services, so the call below is the first to run with the
  // probe off.
  probe_enabled_ = false;
  ndd::Result<dvm::LivenessProbeReport, DispatcherError> off = ndd::unexpected(DispatcherError::InternalError("not run"));
  with_frame("vms-start", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    off = co_await dvm::probe_vm_liveness(ctx, "off");
  });
  ASSERT_TRUE(off);
  // The report has the flag and nothing else, which keeps a probe that was switched off apart from
  // one that no node answered.
  EXPECT_EQ(*off, (dvm::LivenessProbeReport{.disabled = true}));
}

// Needs no fixture: these functions work on a reply and a report alone, without a broker or a
// database.
TEST(Liveness, InventoryAnswersAndVerdicts) {
  // A status counts as running when it is the integer 3 or a text that reads as 3, such as "+3" or
  // "03". The float 3.0, the status 2 and the id "x" are passed over. VMs are gathered from the
  // groups under data, and parts of another shape give none instead of failing.
  const struct {
    const char* reply;
    std::vector<std::int32_t> running;
  } replies[] = {
      {R"({"result":{"data":{"a":{"VMs":{"7":3,"8":"3","9":"+3","10":"03","11":3.0,"12":2,"x":3}}}}})", {10, 7, 8, 9}},  // in the order of the ids' texts
      {R"({"result":{"data":{"a":{"VMs":{"7":3}},"b":{"VMs":[]},"c":5}}})", {7}},
      {R"({"result":{"data":[]}})", {}},
      {R"({"result":{"code":1}})", {}},
  };
  for (const auto& r : replies) EXPECT_EQ(dvm::running_vms_of_inventory(json::parse(r.reply)), r.running) << r.reply;

  using Kind = dvm::LivenessVerdict::Kind;
  // VM 7 runs on node 2. The verdict is AliveOnTarget for target 2, and AliveOn with node 2 for
  // target 1 or for no target.
  dvm::LivenessProbeReport report{.probed = {1, 2}, .answered = {1, 2}, .alive = {{7, 2}}};
  EXPECT_EQ(dvm::liveness_verdict(report, 7, 2), (dvm::LivenessVerdict{Kind::AliveOnTarget, 2}));
  EXPECT_EQ(dvm::liveness_verdict(report, 7, 1), (dvm::LivenessVerdict{Kind::AliveOn, 2}));
  EXPECT_EQ(dvm::liveness_verdict(report, 7, std::nullopt), (dvm::LivenessVerdict{Kind::AliveOn, 2}));
  // Both nodes answered and neither has VM 8, so it can be said not to run.
  EXPECT_EQ(dvm::liveness_verdict(report, 8, 1), (dvm::LivenessVerdict{Kind::NotRunning, 0}));
  // With one silent node the same question stays open, since VM 8 might be running there.
  report.silent = {2};
  EXPECT_EQ(dvm::liveness_verdict(report, 8, 1), (dvm::LivenessVerdict{Kind::Undetermined, 0}));
  // An empty report is no proof of absence either: with no answer at all the verdict is
  // Undetermined.
  EXPECT_EQ(dvm::liveness_verdict({}, 8, 1), (dvm::LivenessVerdict{Kind::Undetermined, 0}));
  // Probed and answered nodes are given as counts, silent ones by number.
  EXPECT_EQ(dvm::liveness_probe_summary(report), "probed=2 answered=2 silent=[2]");
}

}  // namespace
}  // namespace methods_vm_test
