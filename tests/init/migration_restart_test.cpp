// A storage migration of vm-migrate across a restart of the running service: accepted and under
// way (its storage agents, played by the test on the real broker, take the copy's commands and
// never answer), the service killed, started again as the same instance: it resumes the migration
// it owns (and leaves another live instance's alone), which then ends by its time-out with the VM
// unlocked.
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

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
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The storage agents of both nodes, once the service declared its exchanges.
  std::string start_agents() {
    auto login = nivaro_test::broker_login("storage_vhost");
    if (!login) return login.error();
    for (int i = 0; i < 2; ++i) {
      auto sim = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("migr-storage"),
                                               .declare = true,
                                               .bindings = {{"ctrl", fmt::format("storage-queue-{}", 8195 + i)}}});
      if (!sim) return sim.error();
      agents_[i] = std::move(*sim);
    }
    return "";
  }
  std::size_t receivers(const std::string& migration) const {
    std::size_t n = 0;
    for (const auto& m : agents_[1]->messages())
      if (m.json.value("id", "") == migration) ++n;
    return n;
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
        json params{{"vm_id", kVm}, {"migration_type", 2}, {"target_pool_id", "9600"}, {"auth", {{"cookie", *cookie}}}};
        failure = road::publish_text(prefix_ + "dispatch", client_->queue(),
                                     road::request(id, "vm-migrate", params).dump(), id);
        if (!failure.empty()) return;
        const auto answer = road::wait_for_answer(*client_, id);
        if (!answer) {
          failure = "vm-migrate was not answered";
          return;
        }
        EXPECT_EQ(answer->json["result"]["data"]["accepted"], true) << answer->body;
        // Under way: the receiving side was told to listen, and never answers.
        if (!road::eventually([&] { return receivers(id) == 1; })) failure = "no receiver command";
      },
      std::chrono::seconds(60), SIGKILL);
  ASSERT_EQ(failure, "") << first.output;
  ASSERT_EQ(first.status, 128 + SIGKILL);
  EXPECT_EQ(record(id), "running|preparing|-|migr-a");
  EXPECT_EQ(locked(kVm), "t");

  // The same instance again, with a short time-out: it resumes what it owns, from its phase.
  env_["LM_DEFAULT_TIMEOUT_SEC"] = "3";
  const auto second = nivaro_test::run_while_serving(
      NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
        EXPECT_TRUE(road::eventually([&] { return receivers(id) == 2; })) << "the copy was not started again";
        EXPECT_TRUE(road::eventually([&] { return record(id).starts_with("failed|"); }));
      });
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(record(id), "failed|timeout|Storage migration timeout|migr-a");
  EXPECT_EQ(locked(kVm), "f");
  EXPECT_EQ(db_->scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", kVm)),
            "19/100");
  EXPECT_EQ(record("00000000-0000-4000-8000-000000000951"), "running|finalizing|-|migr-b");
  EXPECT_EQ(locked(kVm + 1), "t");
}

}  // namespace
}  // namespace migration_restart_test
