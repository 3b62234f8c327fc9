// vms-start, vms-stop and vms-restart through the running service: a client on the real broker
// calls the method, the VM agent of node 86 (played by the test on the real broker) gets the
// command and answers on the service's reply queue, or never does; the cluster manager is played
// over ZeroMQ. What the client gets, the journal row, the VM's wanted state and lock, and the
// request stores are read afterwards.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/uuid.hpp"
#include "road_support.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/process.hpp"
#include "zmq/peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The node that runs the pool z86 and whose agent gets the commands; no other suite uses it.
constexpr std::int32_t kNode = 86;
constexpr const char* kInstance = "power-road";

// The VM's wanted state: "status/rhost/last_node/locked" ("" for NULL).
struct Wanted {
  std::string status, rhost, last_node, locked;
  friend bool operator==(const Wanted&, const Wanted&) = default;
};
void PrintTo(const Wanted& w, std::ostream* os) {
  *os << w.status << "/" << w.rhost << "/" << w.last_node << " locked=" << w.locked;
}

struct PowerCase {
  const char* method;
  std::int32_t vm_id;
  json params;        // "auth" is added
  Wanted answered;    // once the agent answered
};

// VMs 300 (stopped), 301 and 302 (running on the pool's node), each with a disk on pool z86.
const PowerCase kCases[] = {
    {"vms-start", 300, {{"id", 300}, {"node_id", kNode}}, {"3", "", "86", "false"}},
    {"vms-stop", 301, {{"id", 301}}, {"1", "", "86", "false"}},
    {"vms-restart", 302, {{"id", 302}}, {"3", "", "86", "false"}},
};

class PowerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
    db_.emplace("power_road");
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("power_road");
    prefix_ = nivaro_test::unique_name("power_road") + "_";
    cluster_ = std::make_unique<zmq_test::Peer>([](const zmq_test::Received& r) { return cluster_answer(r); });
    env_ = road::service_env(db_->url(), dir_, prefix_);
    env_["DISPATCHER_INSTANCE"] = kInstance;
    env_["CLUSTER_MANAGEMENT_IP"] = "127.0.0.1";
    env_["CLUSTER_MANAGEMENT_PORT"] = std::to_string(cluster_->port());
    env_["VM_LIVENESS_PROBE_ENABLED"] = "0";
    auto client = road::start_client("power-client");
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    agent_.reset();
    cluster_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Nodes 86 and 87 (both ONLINE), pool z86 run on node 86.
  static zmq_test::Answer cluster_answer(const zmq_test::Received& r) {
    const json request = json::parse(r.frames.at(0), nullptr, false);
    if (request.is_object() && request.value("call", "") == "service")
      return zmq_test::Answer::text(R"({"response":[["zpool_z86",true,"up",86]]})");
    return zmq_test::Answer::text(R"({"response":[[86,"n86",true,"ONLINE"],[87,"n87",true,"ONLINE"]]})");
  }

  // Run once the service has migrated its database: the administrator, the nodes, the pool and
  // the VMs of kCases; then the client logs in. The failure, or "".
  std::string seed_and_log_in() {
    if (auto failed = road::seed_admin(db_->url()); !failed.empty()) return failed;
    try {
      exec(R"(
        INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
            (86, 'n86', '10.86.0.1/24', 68719476736, 32), (87, 'n87', '10.87.0.1', 68719476736, 32);
        INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
            VALUES (8600, 'z86', 86, '10.0.0.86', 1, 1, '10.9.0.86');
        INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                                   def_hv_flt_sigabort_restarts, state, is_cluster_shared)
            VALUES ('6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a', 'freebsd-14', 1, 2, 1, 2, 30, 5, 'active', true);
        INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
        INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
            VALUES (5, 'five', 100, 1000, 100);
      )");
      for (const auto& c : kCases) {
        const int status = std::string(c.method) == "vms-start" ? 1 : 3;
        exec(fmt::format(R"(
          INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z86/.vm/{0:09}', 8600, 1, 0);
          INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                                  root_dataset, boot_media, nvme, rhost, last_node, created, modified)
              VALUES ({0}, 5, 'vm{0}', {2}, 2, '6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a', 4, 2147483648, 2, 8600, {1}, 0,
                      true, NULL, {3}, now(), now());
          INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {2}, 100, now());
          INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {4});
          INSERT INTO storage.dataset (guid, name, pool, type, volsize)
              VALUES ({5}, 'z86/.vm_V4/{0:09}/disk_000000001', 8600, 3, 1073741824);
          INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {5}, 10);
        )", c.vm_id, 900000 + c.vm_id, status, status == 3 ? "86" : "NULL", 5000 + c.vm_id, 800000 + c.vm_id));
      }
    } catch (const std::exception& e) {
      return std::string("seeding failed: ") + e.what();
    }
    auto cookie = road::log_in(*client_, prefix_);
    if (!cookie) return cookie.error();
    cookie_ = *cookie;
    return {};
  }

  // The agent of node 86 on the real broker, bound once the service declared its exchange; it
  // answers the power commands of the requests in `answered`, and nothing else.
  std::string start_agent() {
    auto login = nivaro_test::broker_login("Nivaro_VM");
    if (!login) return login.error();
    auto sim = nivaro_test::AgentSim::start({.login = *login,
                                             .queue = nivaro_test::unique_name("power-road-agent"),
                                             .declare = true,
                                             .bindings = {{"VM_xchange", fmt::format("node_{}", kNode)}}});
    if (!sim) return sim.error();
    agent_ = std::move(*sim);
    agent_->respond(
        [this](const nivaro_test::AgentMessage& m) {
          std::lock_guard lock(mutex_);
          return answered_.contains(m.rpc_id());
        },
        [](const nivaro_test::AgentMessage&) -> std::optional<nivaro_test::AgentReply> {
          return nivaro_test::AgentReply::result({{"code", 1}});
        });
    return {};
  }

  // Publishes the case's request; its id.
  std::string call(const PowerCase& c, bool answer) {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    if (answer) {
      std::lock_guard lock(mutex_);
      answered_.insert(id);
    }
    json params = c.params;
    params["auth"] = {{"cookie", cookie_}};
    EXPECT_EQ(road::publish_text(prefix_ + "dispatch", client_->queue(), road::request(id, c.method, params).dump(), id),
              "");
    return id;
  }

  // The commands the agent got for `id`.
  std::vector<nivaro_test::AgentMessage> commands(const std::string& id) const {
    std::vector<nivaro_test::AgentMessage> out;
    for (auto& m : agent_->messages())
      if (m.rpc_id() == id) out.push_back(std::move(m));
    return out;
  }

  void exec(const std::string& sql) const {
    pqxx::connection c(db_->url());
    pqxx::work w(c);
    w.exec(sql);
    w.commit();
  }
  std::string scalar(const std::string& sql) const {
    pqxx::connection c(db_->url());
    pqxx::nontransaction w(c);
    const auto field = w.exec1(sql)[0];
    return field.is_null() ? std::string() : field.as<std::string>();
  }
  Wanted wanted(std::int32_t vm_id) const {
    const auto column = [&](const char* name) {
      return scalar(fmt::format("SELECT {}::text FROM vm.machine WHERE id = {}", name, vm_id));
    };
    return {column("status"), column("rhost"), column("last_node"), column("locked")};
  }
  // "process_result replied" of the request's journal row.
  std::string journal(const std::string& id) const {
    return scalar(fmt::format("SELECT coalesce(process_result::text, '-') || ' ' || replied::text "
                              "FROM management.api_request WHERE id = '{}'",
                              id));
  }
  // The request's rows in the request stores: its job and its VM agent record.
  int store_rows(const std::string& id) const {
    // The running service writes the store meanwhile: wait for its lock instead of failing.
    SQLite::Database db((dir_ / "sqlite" / "store.db").string(), SQLite::OPEN_READONLY, 30000);
    int rows = 0;
    for (const char* table : {"job_store", "vireq_store"}) {
      SQLite::Statement q(db, fmt::format("SELECT count(*) FROM {} WHERE rpc_id = ?", table));
      q.bind(1, id);
      if (q.executeStep()) rows += q.getColumn(0).getInt();
    }
    return rows;
  }
  void mark_job_locked(const std::string& id) const {
    SQLite::Database db((dir_ / "sqlite" / "store.db").string(), SQLite::OPEN_READWRITE, 30000);
    SQLite::Statement q(db, "UPDATE job_store SET vm_locked = 1 WHERE rpc_id = ?");
    q.bind(1, id);
    EXPECT_EQ(q.exec(), 1);
  }

  std::optional<nivaro_test::PgTestDatabase> db_;
  fs::path dir_;
  std::string prefix_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<zmq_test::Peer> cluster_;
  std::unique_ptr<nivaro_test::AgentSim> client_;
  std::unique_ptr<nivaro_test::AgentSim> agent_;
  std::string cookie_;
  std::mutex mutex_;
  std::set<std::string> answered_;
};

TEST_F(PowerRoad, TheAgentsAnswerCompletesTheRequest) {
  std::string failure;
  auto outcome = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
    failure = seed_and_log_in();
    if (failure.empty()) failure = start_agent();
    if (!failure.empty()) return;
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.method);
      const std::string id = call(c, true);
      auto answer = road::wait_for_answer(*client_, id);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ(answer->json.value("result", json()).value("code", 0), 1) << answer->json.dump();
      EXPECT_FALSE(answer->json.contains("error")) << answer->json.dump();

      const auto got = commands(id);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method(), c.method);
      // The instance's own reply queue, which it alone reads.
      EXPECT_EQ(got[0].properties.reply_to, prefix_ + "2dispatcher." + kInstance);
      EXPECT_EQ(got[0].json["params"].value("id", 0), c.vm_id);

      // The completion writes the outcome, then the reply mark once the client was answered.
      EXPECT_TRUE(road::eventually([&] { return journal(id) == "3 true"; })) << journal(id);
      EXPECT_TRUE(road::eventually([&] { return store_rows(id) == 0; })) << store_rows(id);
      EXPECT_EQ(wanted(c.vm_id), c.answered);
    }
  });
  ASSERT_TRUE(outcome.reached_marker) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(failure, "") << outcome.output;
  if (HasFailure()) ADD_FAILURE() << outcome.output;
}

// A command no agent answers: the service is stopped with the requests in flight and started
// again with a time-out of one second, so that its first maintenance pass finds them timed out.
// The client is answered -9706, the claimed wanted state is put back, the VM unlocked only when
// the request had taken the lock, and the request's store rows are removed.
TEST_F(PowerRoad, ARequestNoAgentAnswersTimesOut) {
  enum class Lock { None, ByOperator, ByRequest };
  const Lock locks[] = {Lock::None, Lock::ByOperator, Lock::ByRequest};  // per case of kCases
  std::map<std::string, Wanted> before;
  std::vector<std::string> ids;
  std::string failure;

  auto first = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
    failure = seed_and_log_in();
    if (failure.empty()) failure = start_agent();
    if (!failure.empty()) return;
    for (const auto& c : kCases) {
      before[c.method] = wanted(c.vm_id);
      ids.push_back(call(c, false));
    }
    // Each command reached the agent: its request's store rows were written before it went out.
    const bool sent = road::eventually([&] {
      for (const auto& id : ids)
        if (commands(id).empty()) return false;
      return true;
    });
    if (!sent) failure = "the agent did not get every command";
  });
  ASSERT_TRUE(first.reached_marker) << first.output;
  ASSERT_EQ(failure, "") << first.output;
  ASSERT_EQ(ids.size(), std::size(kCases));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(kCases[i].method);
    EXPECT_EQ(journal(ids[i]), "- false") << "in flight";
    EXPECT_EQ(store_rows(ids[i]), 2);
    if (locks[i] != Lock::None) exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", kCases[i].vm_id));
    if (locks[i] == Lock::ByRequest) mark_job_locked(ids[i]);
  }
  // Older than the time-out below by the service's clock (the host's, as the database's).
  ASSERT_TRUE(road::eventually([&] {
    return scalar("SELECT bool_and(ts < now() - interval '3 seconds')::text FROM management.api_request "
                  "WHERE method LIKE 'vms-%'") == "true";
  }));

  auto env = env_;
  env["ASYNC_REQUEST_TIMEOUT_SECS"] = "1";
  env["ASYNC_PROGRESS_GRACE_SECS"] = "0";
  auto second = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env, road::kServing, [&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& c = kCases[i];
      SCOPED_TRACE(c.method);
      auto answer = road::wait_for_answer(*client_, ids[i], 60s);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ(answer->json.value("error", json()).value("code", 0), -9706) << answer->json.dump();
      EXPECT_TRUE(road::eventually([&] { return journal(ids[i]) == "-9706 true"; })) << journal(ids[i]);
      EXPECT_TRUE(road::eventually([&] { return store_rows(ids[i]) == 0; })) << store_rows(ids[i]);
      Wanted expected = before[c.method];
      expected.locked = locks[i] == Lock::ByOperator ? "true" : "false";
      EXPECT_EQ(wanted(c.vm_id), expected);
    }
  });
  ASSERT_TRUE(second.reached_marker) << second.output;
  EXPECT_EQ(second.status, 0) << second.output;
  // Everything the service sent is in once the agent's queue is settled.
  ASSERT_TRUE(agent_->settle());
  for (const auto& id : ids) EXPECT_EQ(commands(id).size(), 1u) << "no command is sent again";
  if (HasFailure()) ADD_FAILURE() << first.output << "\n----\n" << second.output;
}

}  // namespace
