// Security events through the running service, one of each kind of emitter: a node-side reply
// flow (pd-unspare), a step that follows a flow (the wake-up after a host inventory), a domain
// helper that flows use (the checks of vm-check-configuration), a background job (the first
// maintenance pass) and a node-side event. The service starts with its own wiring, a client on
// the real broker calls the methods, the VM and node-side agents of node 3960 (played by the test
// on the real broker) answer to the reply_to of each command, the cluster manager is played over
// ZeroMQ; each event is looked for in the service's security event log. Where the events go is
// decided by the service's start-up wiring, which a context built by hand would stand in for.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "config/config.hpp"
#include "core/uuid.hpp"
#include "init/sqlite.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "road_support.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using nlohmann::json;

// The node whose agents get the commands and its pool; no other suite uses them.
constexpr std::int32_t kNode = 3960;
constexpr const char* kPool = "z3960";
constexpr const char* kHostname = "n3960";
// Wanted running but stopped: the inventory round wakes it.
constexpr std::int32_t kWanted = 3961;
// Running: its configuration is read.
constexpr std::int32_t kChecked = 3962;
constexpr const char* kDisk = "/dev/da3";

// A row the log must hold: its event type and what to_jsonb of the row contains.
struct Expected {
  const char* kind;
  const char* event_type;
  json row;
};

class SecurityEventsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("sec_events_road");
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("sec_events_road");
    prefix_ = nivaro_test::unique_name("sec_events_road") + "_";
    cluster_ = std::make_unique<zmq_test::Peer>([](const zmq_test::Received& r) { return cluster_answer(r); });
    env_ = road::service_env(db_->url(), dir_, prefix_);
    env_["CLUSTER_MANAGEMENT_PORT"] = std::to_string(cluster_->port());
    env_["VM_LIVENESS_PROBE_ENABLED"] = "0";
    ASSERT_EQ(road::seed_admin(db_->url()), "");
    ASSERT_NO_THROW(seed());
    ASSERT_EQ(seed_stale_replacement(), "");
    auto client = road::start_client("sec-events-client");
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    vm_agent_.reset();
    ns_agent_.reset();
    cluster_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static zmq_test::Answer cluster_answer(const zmq_test::Received& r) {
    const json request = json::parse(r.frames.at(0), nullptr, false);
    if (request.is_object() && request.value("call", "") == "service")
      return zmq_test::Answer::text(fmt::format(R"({{"response":[["zpool_{}",true,"up",{}]]}})", kPool, kNode));
    return zmq_test::Answer::text(fmt::format(R"({{"response":[[{},"{}",true,"ONLINE"]]}})", kNode, kHostname));
  }

  // Read once at start-up, so written before the service starts: the disk feature, the node, its
  // pool and the two VMs on it.
  void seed() const {
    db_->exec(fmt::format(R"(
      INSERT INTO management.cluster_options (an_option, value) VALUES ('feature.physical_disc_management', '1')
          ON CONFLICT (an_option) DO UPDATE SET value = EXCLUDED.value;
      INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores)
          VALUES ({node}, '{host}', '10.39.60.1/24', 68719476736, 32);
      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet, consuming)
          VALUES (396000, '{pool}', {node}, '10.0.39.60', 1, 1, '10.9.39.60', true);
      INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                                 def_hv_flt_sigabort_restarts, state, is_cluster_shared)
          VALUES ('6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c3960', 'freebsd-14', 1, 2, 1, 2, 30, 5, 'active', true);
      INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
      INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
          VALUES (396, 'sec-events', 100, 1000, 100);
    )",
                          fmt::arg("node", kNode), fmt::arg("host", kHostname), fmt::arg("pool", kPool)));
    // Both wanted running; the first was seen stopped, the second is seen running.
    for (const auto& [vm, observed] : {std::pair{kWanted, 1}, std::pair{kChecked, 3}}) {
      db_->exec(fmt::format(R"(
        INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({0}0, '{1}/.vm/{0:09}', 396000, 1, 0);
        INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                                root_dataset, boot_media, nvme, create_completed, locked, rhost, last_node, created,
                                modified)
            VALUES ({0}, 396, 'vm{0}', 3, 2, '6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c3960', 4, 2147483648, 2, 396000, {0}0, 0,
                    false, true, false, NULL, {3}, now(), now());
        INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {2}, 100, now());
        INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {0}1);
        INSERT INTO storage.dataset (guid, name, pool, type, volsize)
            VALUES ({0}1, '{1}/.vm_V4/{0:09}/disk_000000001', 396000, 3, 1073741824);
        INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {0}1, 10);
      )",
                            vm, kPool, observed, kNode));
    }
  }

  // The request store as the service would make it, holding a disk replacement tracked for an
  // hour: the maintenance pass at start-up finds it timed out. The failure, or "".
  std::string seed_stale_replacement() {
    ::setenv("SQLITE_MIGRATIONS_DIR", NIVARO_SOURCE_DIR "/migration/sqlite_db/sql", 1);
    ndd::config::Config config;
    config.sqlite_database_url = (dir_ / "sqlite" / "store.db").string();
    if (auto made = nivaro_test::run(ndd::init::init_sqlite(config)); !made) return made.error().to_string();
    SQLite::Database store(config.sqlite_database_url, SQLite::OPEN_READWRITE);
    SQLite::Statement q(store,
                        "INSERT INTO nodereq_store (rpc_id, method, params, nodes, single_node, ts) "
                        "VALUES (?, 'pd-replace', ?, 1, ?, CAST(strftime('%s', 'now') AS INTEGER) - 3600)");
    q.bind(1, ndd::core::Uuid::random_v4().to_string());
    q.bind(2, json{{"node_id", kNode}, {"pool", kPool}, {"device", "da7"}, {"new_device", "da8"}}.dump());
    q.bind(3, kNode);
    return q.exec() == 1 ? std::string() : "the replacement was not stored";
  }

  // The agents of kNode, bound once the service declared their exchanges. The failure, or "".
  std::string start_agents() {
    auto vm_login = nivaro_test::broker_login("Nivaro_VM");
    if (!vm_login) return vm_login.error();
    auto vm = nivaro_test::AgentSim::start({.login = *vm_login,
                                            .queue = nivaro_test::unique_name("sec-events-vm-agent"),
                                            .declare = true,
                                            .bindings = {{"VM_xchange", fmt::format("node_{}", kNode)}}});
    if (!vm) return vm.error();
    vm_agent_ = std::move(*vm);
    // The checked VM runs and is reported; the wanted one is not, so the round wakes it.
    vm_agent_->on_method("host-inventory",
                         nivaro_test::AgentReply::result(
                             {{"code", 1},
                              {"data", {{kPool, {{"state", "Consuming"}, {"VMs", {{std::to_string(kChecked), 3}}}}}}}}));
    // A configuration that differs from the stored one.
    vm_agent_->on_method("vms-configuration", nivaro_test::AgentReply::result(
                                                  {{"code", 1}, {"item", {{"name", std::to_string(kChecked)}}}}));

    auto ns_login = nivaro_test::broker_login("nodeside_vhost");
    if (!ns_login) return ns_login.error();
    auto ns = nivaro_test::AgentSim::start({.login = *ns_login,
                                            .queue = nivaro_test::unique_name("sec-events-ns-agent"),
                                            .declare = true,
                                            .bindings = {{"ctrl_host", fmt::format("host_{}", kNode)}}});
    if (!ns) return ns.error();
    ns_agent_ = std::move(*ns);
    auto unspared = nivaro_test::AgentReply::result({{"code", 1}});
    unspared.headers.emplace("hostname", rmq::FieldValue(std::string(kHostname)));
    ns_agent_->on_method("disk-unspare", unspared);
    // This process's pool of the node-side host, for the events it publishes.
    return nivaro_test::agent_exchange_ready("nodeside_vhost", "ctrl_host");
  }

  // Calls `method` as the client and waits for the answer; its id.
  std::string call(const std::string& method, json params) {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    params["auth"] = {{"cookie", cookie_}};
    EXPECT_EQ(road::publish_text(prefix_ + "dispatch", client_->queue(), road::request(id, method, params).dump(), id),
              "");
    auto answer = road::wait_for_answer(*client_, id);
    EXPECT_TRUE(answer) << method << ": no answer";
    if (answer) EXPECT_TRUE(answer->json.contains("result")) << method << ": " << answer->json.dump();
    return id;
  }

  // Publishes a node's integrity event as `expected` has it until the log holds it. The event
  // queue is shared by every service on the broker (its name has no prefix), so another suite's
  // service running at the same time may take a copy: each is published again once its row stayed
  // away for a while.
  bool node_event_recorded(const Expected& expected) {
    for (int attempt = 0; attempt < 15; ++attempt) {
      rmq::Properties p;
      p.content_type = "application/json";
      const json event{{"jsonrpc", "2.0"},
                       {"id", ndd::core::Uuid::random_v4().to_string()},
                       {"method", expected.event_type},
                       {"params", expected.row["details"]}};
      auto sent = nivaro_test::run(
          rmq::RabbitPools::publish("nodeside_vhost", "", "event_queue", std::move(p), event.dump(), {.mandatory = true}));
      EXPECT_TRUE(sent) << sent.error().to_string();
      if (road::eventually([&] { return missing({expected}).empty(); }, 2s)) return true;
    }
    return false;
  }

  // The rows of `expected` the security event log does not hold.
  std::vector<Expected> missing(const std::vector<Expected>& expected) const {
    pqxx::connection c(db_->url());
    pqxx::nontransaction w(c);
    std::vector<Expected> out;
    for (const auto& e : expected)
      if (w.exec_params("SELECT count(*) FROM security.security_event_log l WHERE event_type = $1 "
                        "AND to_jsonb(l) @> $2::jsonb",
                        e.event_type, e.row.dump())[0][0]
              .as<int>() == 0)
        out.push_back(e);
    return out;
  }
  // What the log holds, for a failure's message.
  std::string log_rows() const {
    return db_->scalar("SELECT string_agg(event_type || ' ' || coalesce(object_id, '-') || ' ' || "
                       "coalesce(details::text, '-'), E'\\n' ORDER BY id) FROM security.security_event_log");
  }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  fs::path dir_;
  std::string prefix_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<zmq_test::Peer> cluster_;
  std::unique_ptr<nivaro_test::AgentSim> client_;
  std::unique_ptr<nivaro_test::AgentSim> vm_agent_;
  std::unique_ptr<nivaro_test::AgentSim> ns_agent_;
  std::string cookie_;
};

TEST_F(SecurityEventsRoad, EveryKindOfEmitterReachesTheLog) {
  std::string failure;
  auto outcome = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
    if (failure = start_agents(); !failure.empty()) return;
    auto cookie = road::log_in(*client_, prefix_);
    if (!cookie) {
      failure = cookie.error();
      return;
    }
    cookie_ = *cookie;
    const json uid = std::stoi(db_->scalar("SELECT id FROM management.an_user WHERE name = 'ada'"));

    call("pd-unspare", {{"node_id", kNode}, {"path", kDisk}});
    const std::string check = call("vm-check-configuration", {{"vm_id", kChecked}});
    call("host-inventory", json::object());

    const std::vector<Expected> kinds = {
        {"a reply flow", "disk.unspared",
         {{"result", "success"}, {"object_id", kDisk}, {"user_id", uid},
          {"details", {{"node_id", kNode}, {"path", kDisk}}}}},
        {"a domain helper of a flow", "integrity.vm_config_read",
         {{"object_id", std::to_string(kChecked)}, {"request_id", check}, {"user_id", uid},
          {"details", {{"from_cache", false}, {"note", "mismatch"}}}}},
        {"a domain helper of a flow", "integrity.vm_config_violation",
         {{"result", "failure"}, {"object_id", std::to_string(kChecked)}, {"request_id", check},
          {"details", {{"node_id", kNode}, {"from_cache", false}}}}},
        {"the step after a flow", "vm.started",
         {{"result", "success"}, {"object_id", std::to_string(kWanted)}, {"details", {{"reason", "wakeup_wanted"}}}}},
        {"a background job", "disk.replace_timed_out",
         {{"result", "failure"}, {"object_id", kPool},
          {"details", {{"node_id", kNode}, {"pool", kPool}, {"device", "da7"}, {"new_device", "da8"}}}}},
    };
    std::vector<Expected> absent;
    road::eventually([&] { return (absent = missing(kinds)).empty(); });
    const Expected node_event{
        "a node-side event", "integrity.check_passed",
        {{"result", "success"},
         {"details", {{"checksum_algorithm", "sha256"}, {"file_path", "/etc/" + nivaro_test::unique_name("checked")}}}}};
    if (!node_event_recorded(node_event)) absent.push_back(node_event);
    for (const auto& e : absent)
      ADD_FAILURE() << e.kind << ": no " << e.event_type << " " << e.row.dump() << " in\n" << log_rows();
  });
  ASSERT_TRUE(outcome.reached_marker) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(failure, "") << outcome.output;
  if (HasFailure()) ADD_FAILURE() << outcome.output;
}

}  // namespace
