// Migrations of vm-migrate across a restart of the running service. A storage migration accepted
// and under way (its storage agents, played by the test on the real broker, take the copy's
// commands and never answer), the service killed, started again as the same instance: it resumes
// the migration it owns (and leaves another live instance's alone), which then ends by its
// time-out with the VM unlocked. Compute migrations a previous process left active, as a crash
// leaves them: the start finishes each from where it stands, the VM agents of both nodes played
// on the real broker.
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "road_support.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace migration_restart_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int32_t kVm = 950;

class MigrationRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
    db_.emplace("migrestart");
    prefix_ = nivaro_test::unique_name("migr") + "_";
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("migr");
    env_ = road::service_env(db_->url(), dir_, prefix_);
    env_["DISPATCHER_INSTANCE"] = "migr-a";
    env_["LM_DEFAULT_TIMEOUT_SEC"] = "600";
    ASSERT_EQ(road::seed_admin(db_->url()), "");
    db_->exec(fmt::format(R"(
      INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (8195, 'n8195', '10.95.0.1'), (8196, 'n8196', '10.96.0.1');
      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy) VALUES
          (9500, 'z95', 8195, '10.0.0.95/24', 1, 0), (9600, 'z96', 8196, '10.0.0.96/24', 1, 0);
      INSERT INTO storage.dataset (guid, name, pool, type) VALUES ({0}01, 'z95/vm/{0}', 9500, 1);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, root_dataset)
          VALUES ({0}, 1, 'm{0}', 1, 2, 1024, 1, 9500, {0}01), ({0} + 1, 1, 'm{0}b', 1, 2, 1024, 1, 9500, NULL);
      INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 1, 100), ({0} + 1, 1, 100);
      -- Another instance's migration, under way: not this instance's to resume.
      INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, target_pool_id, owner)
          VALUES ('00000000-0000-4000-8000-000000000951', {0} + 1, 2, 'running', 'finalizing', 50, 9600, 'migr-b');
      UPDATE vm.machine SET locked = true WHERE id = {0} + 1;
    )",
                          kVm));
    auto client = road::start_client("migr-client");
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    agents_[0].reset();
    agents_[1].reset();
    vm_agents_[0].reset();
    vm_agents_[1].reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // One agent of `vhost` for each node, bound to `exchange` under the node's `key` ("{}": its id).
  static std::string start_pair(const std::string& vhost, const std::string& exchange, const std::string& key,
                                std::unique_ptr<nivaro_test::AgentSim> (&agents)[2]) {
    auto login = nivaro_test::broker_login(vhost);
    if (!login) return login.error();
    for (int i = 0; i < 2; ++i) {
      auto sim = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("migr-agent"),
                                               .declare = true,
                                               .bindings = {{exchange, fmt::format(fmt::runtime(key), 8195 + i)}}});
      if (!sim) return sim.error();
      agents[i] = std::move(*sim);
    }
    return "";
  }
  // The storage agents of both nodes, once the service declared its exchanges.
  std::string start_agents() { return start_pair("storage_vhost", "ctrl", "storage-queue-{}", agents_); }
  // The client's request `id` of `method` with `params` and the session `cookie`: the data of its
  // answer's result, or why there is none.
  std::expected<json, std::string> call(const std::string& cookie, const std::string& id, const std::string& method,
                                        json params) {
    params["auth"] = {{"cookie", cookie}};
    if (auto failed = road::publish_text(prefix_ + "dispatch", client_->queue(), road::request(id, method, params).dump(), id);
        !failed.empty())
      return std::unexpected(failed);
    const auto answer = road::wait_for_answer(*client_, id);
    if (!answer) return std::unexpected(method + " was not answered");
    if (!answer->json.contains("result")) return std::unexpected(answer->body);
    return answer->json["result"]["data"];
  }
  std::size_t receivers(const std::string& migration) const {
    std::size_t n = 0;
    for (const auto& m : agents_[1]->messages())
      if (m.json.value("id", "") == migration) ++n;
    return n;
  }
  // The VM agents of both nodes, bound before the service starts so that what its start-up
  // recovery sends reaches them; each answers vms-receive and vms-send as done.
  std::string start_vm_agents() {
    if (auto ready = nivaro_test::agent_exchange_ready("Nivaro_VM", "VM_xchange"); !ready.empty()) return ready;
    if (auto started = start_pair("Nivaro_VM", "VM_xchange", "node_{}", vm_agents_); !started.empty()) return started;
    for (auto& agent : vm_agents_)
      agent->on([](const nivaro_test::AgentMessage& m) { return m.method() == "vms-receive" || m.method() == "vms-send"; },
                nivaro_test::AgentReply::result({{"code", 1}}));
    return "";
  }
  // A running VM of pool z95 (served by node 8195) where `rhost`/`last_node` say, locked or not.
  void running_vm(std::int32_t vm, const char* rhost, const char* last_node, bool locked, bool nvme) {
    db_->exec(fmt::format(R"(
      INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                                 def_hv_flt_sigabort_restarts, state, is_cluster_shared)
          VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b95', 'freebsd-14-migr', 1, 2, 1, 2, 30, 5, 'active', true)
          ON CONFLICT DO NOTHING;
      INSERT INTO storage.dataset (guid, name, pool, type) VALUES ({0}01, 'z95/vm/{0}', 9500, 1);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, root_dataset, os_profile,
                              rhost, last_node, create_completed, locked, nvme)
          VALUES ({0}, 1, 'm{0}', 3, 2, 1024, 1, 9500, {0}01, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b95', {1}, {2}, true,
                  {3}, {4});
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, 8000 + {0});
    )",
                          vm, rhost, last_node, locked, nvme));
  }
  // A compute migration of `vm` from `source` to node 8196 that a previous process left running at
  // `phase`, the VM locked where `rhost`/`last_node` say; the migration's id.
  std::string left_compute(std::int32_t vm, const char* phase, const char* source, const char* rhost,
                           const char* last_node) {
    running_vm(vm, rhost, last_node, true, true);
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    db_->exec(fmt::format(R"(
      INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 18, 5);
      INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, source_node_id,
                                      target_node_id, source_pool_id, owner)
          VALUES ('{1}', {0}, 1, 'running', '{2}', 50, {3}, 8196, 9500, 'migr-a');
    )",
                          vm, id, phase, source));
    return id;
  }
  // The `method` commands for `vm` that the VM agent of node 8195 + `i` got.
  std::vector<nivaro_test::AgentMessage> sent(int i, const char* method, std::int32_t vm) {
    auto got = vm_agents_[i]->settle();
    EXPECT_TRUE(got) << got.error();
    std::vector<nivaro_test::AgentMessage> out;
    for (auto& m : got.value_or(std::vector<nivaro_test::AgentMessage>{}))
      if (m.method() == method &&
          m.json["params"]["item"].value("id", json()).dump().find(std::to_string(vm)) != std::string::npos)
        out.push_back(std::move(m));
    return out;
  }
  std::string vm_row(std::int32_t vm) const {
    return db_->scalar(fmt::format("SELECT (SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {0}) "
                                   "|| ' ' || (SELECT coalesce(rhost::text, '-') || ' ' || last_node || ' ' || locked "
                                   "FROM vm.machine WHERE id = {0})",
                                   vm));
  }
  std::string record(const std::string& id) const {
    return db_->scalar(fmt::format("SELECT state || '|' || phase || '|' || coalesce(error->>'message', '-') || '|' || "
                                   "coalesce(owner, '-') FROM vm.migration_state WHERE migration_id = '{}'",
                                   id));
  }
  std::string locked(std::int32_t vm) const {
    return db_->scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm));
  }

  std::optional<nivaro_test::MigratedDatabase> db_;
  std::string prefix_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<nivaro_test::AgentSim> client_;
  std::unique_ptr<nivaro_test::AgentSim> agents_[2];
  std::unique_ptr<nivaro_test::AgentSim> vm_agents_[2];
};

TEST_F(MigrationRestart, AMigrationUnderWayIsResumedByItsInstanceAfterARestart) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  std::string failure;
  const auto first = nivaro_test::run_while_serving(
      NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing,
      [&] {
        if (failure = start_agents(); !failure.empty()) return;
        auto cookie = road::log_in(*client_, prefix_);
        if (!cookie) {
          failure = cookie.error();
          return;
        }
        const auto accepted =
            call(*cookie, id, "vm-migrate", {{"vm_id", kVm}, {"migration_type", 2}, {"target_pool_id", "9600"}});
        if (!accepted) {
          failure = accepted.error();
          return;
        }
        EXPECT_EQ((*accepted)["accepted"], true) << accepted->dump();
        // Under way: the receiving side was told to listen, and never answers; the record says the
        // copy is out.
        if (!road::eventually([&] { return receivers(id) == 1 && record(id).starts_with("running|replicating_storage|"); }))
          failure = "the copy is not recorded under way: " + record(id);
      },
      std::chrono::seconds(60), SIGKILL);
  ASSERT_EQ(failure, "") << first.output;
  ASSERT_EQ(first.status, 128 + SIGKILL);
  EXPECT_EQ(record(id), "running|replicating_storage|-|migr-a");
  EXPECT_EQ(locked(kVm), "t");

  // The same instance again, with a short time-out: it follows the copy under way (it does not
  // start another), which ends by its time-out; the destination is told to drop what it got.
  env_["LM_DEFAULT_TIMEOUT_SEC"] = "3";
  const auto second = nivaro_test::run_while_serving(
      NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing,
      [&] { EXPECT_TRUE(road::eventually([&] { return record(id).starts_with("failed|"); })); });
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(record(id), "failed|timeout|Storage migration recovery timeout|migr-a");
  EXPECT_EQ(locked(kVm), "f");
  EXPECT_EQ(db_->scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", kVm)),
            "19/100");
  auto on_target = agents_[1]->settle();
  ASSERT_TRUE(on_target) << on_target.error();
  std::size_t copies = 0, removals = 0;
  for (const auto& m : *on_target) {
    if (m.json.value("id", "") == id) ++copies;
    if (m.method() == "vms-remove" && m.json["params"].value("root_dataset_name", "") == fmt::format("z96/vm/{}", kVm))
      ++removals;
  }
  EXPECT_EQ(copies, 1u) << "the copy was started again";
  EXPECT_EQ(removals, 1u);
  EXPECT_EQ(record("00000000-0000-4000-8000-000000000951"), "running|finalizing|-|migr-b");
  EXPECT_EQ(locked(kVm + 1), "t");
}

// A compute migration from the client's request to its end: vm-migrate through the router, the
// storage copy and the hand-over by the agents of both nodes, which answer as they would, and
// vm-migrate-status until it shows the end.
TEST_F(MigrationRestart, AComputeMigrationRunsFromTheRequestToItsEnd) {
  constexpr std::int32_t kMoved = 970;
  running_vm(kMoved, "8195", "8195", false, false);
  db_->exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({}, 3, 100)", kMoved));
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  json status;
  std::string failure;
  const auto served = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
    if (failure = start_agents(); failure.empty()) failure = start_vm_agents();
    if (!failure.empty()) return;
    for (auto& agent : agents_) agent->on_method("vm-send-receive", nivaro_test::AgentReply::result({{"code", 1}}));
    auto cookie = road::log_in(*client_, prefix_);
    if (!cookie) {
      failure = cookie.error();
      return;
    }
    const auto accepted =
        call(*cookie, id, "vm-migrate", {{"vm_id", kMoved}, {"migration_type", 1}, {"target_node_id", 8196}});
    if (!accepted) {
      failure = accepted.error();
      return;
    }
    EXPECT_EQ((*accepted)["accepted"], true) << accepted->dump();
    const bool ended = road::eventually([&] {
      const auto got = call(*cookie, ndd::core::Uuid::random_v4().to_string(), "vm-migrate-status", {{"migration_id", id}});
      if (!got) return false;
      status = *got;
      return status.value("state", "") != "accepted" && status.value("state", "") != "running";
    });
    if (!ended) failure = "the migration did not end: " + status.dump();
  });
  ASSERT_EQ(failure, "") << served.output;
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_EQ(status.value("progress", 0), 100);
  EXPECT_EQ(vm_row(kMoved), "3/100 8196 8196 false");
  EXPECT_EQ(sent(1, "vms-receive", kMoved).size(), 1u);
  EXPECT_EQ(sent(0, "vms-send", kMoved).size(), 1u);
  EXPECT_EQ(sent(0, "vms-remove", kMoved).size(), 1u) << "the source drops its copy";
  EXPECT_EQ(sent(1, "vms-remove", kMoved).size(), 0u);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM vm.migration_port"), "0");
  if (HasFailure()) ADD_FAILURE() << served.output;
}

// Compute migrations a previous process of this instance left active, taken up at the start:
// - as a crash between the VM's new place and the record's end leaves them, the VM runs on the
//   destination already and only the bookkeeping is finished; the copy to drop is on the source
//   the migration recorded, never on the destination, and with no recorded source none is dropped;
// - one that was under way goes on with the port it holds;
// - one left for a person to look at is left alone.
TEST_F(MigrationRestart, ComputeMigrationsLeftActiveAreTakenUpFromWhereTheyStand) {
  const std::string on_target = left_compute(960, "finalizing", "8195", "8196", "8196");
  const std::string no_source = left_compute(961, "finalizing", "NULL", "NULL", "8196");
  const std::string marked = left_compute(962, "receiving", "8195", "8195", "8195");
  db_->exec(fmt::format("UPDATE vm.migration_state SET controller_status = '{{\"dispatcher\": {{\"needs_attention\": "
                        "true}}}}' WHERE migration_id = '{}'",
                        marked));
  const std::string under_way = left_compute(963, "receiving", "8195", "8195", "8195");
  db_->exec(fmt::format("INSERT INTO vm.migration_port (port, migration_id, node_id) VALUES (230, '{}', 8196)",
                        under_way));
  ASSERT_EQ(start_vm_agents(), "");
  const auto served = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
    EXPECT_TRUE(road::eventually([&] {
      return record(on_target).starts_with("done|") && record(no_source).starts_with("done|") &&
             record(under_way).starts_with("done|");
    })) << record(on_target) << " " << record(no_source) << " " << record(under_way);
  });
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_EQ(record(on_target), "done|done|-|migr-a");
  EXPECT_EQ(vm_row(960), "3/100 8196 8196 false");
  EXPECT_EQ(sent(0, "vms-remove", 960).size(), 1u) << "the recorded source drops its copy";
  EXPECT_EQ(sent(1, "vms-remove", 960).size(), 0u) << "the node the VM runs on keeps it";
  EXPECT_EQ(record(no_source), "done|done|-|migr-a");
  EXPECT_EQ(vm_row(961), "3/100 8196 8196 false");
  EXPECT_EQ(sent(0, "vms-remove", 961).size() + sent(1, "vms-remove", 961).size(), 0u);

  EXPECT_EQ(record(under_way), "done|done|-|migr-a");
  const auto receive = sent(1, "vms-receive", 963);
  ASSERT_EQ(receive.size(), 1u);
  EXPECT_EQ(receive[0].json["params"]["port"], 230) << "the port it held";

  EXPECT_EQ(record(marked), "running|receiving|-|migr-a");
  EXPECT_EQ(vm_row(962), "18/5 8195 8195 true");
  for (int node : {0, 1})
    for (const char* method : {"vms-receive", "vms-send", "vms-remove"})
      EXPECT_EQ(sent(node, method, 962).size(), 0u) << method;
  EXPECT_NE(served.output.find(fmt::format("recover_active_migrations: {} left for a person to look at", marked)),
            std::string::npos);
  if (HasFailure()) ADD_FAILURE() << served.output;
}

}  // namespace
}  // namespace migration_restart_test
