// vdc-delete through the running service, started with a request bound of three seconds: the SAN
// controller of the tenant's pool (played by the test on the real broker) holds its answer to the
// target's removal past that bound, and the storage agent of node 88 answers the dataset's
// removal. What the client gets and the tenant's rows are read afterwards.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "road_support.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"
#include "support/san_controller.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nivaro_test::SanScript;

// The node serving the pool and the pool its controller serves; no other suite uses them.
constexpr std::int32_t kNode = 88;
constexpr const char* kPool = "zdl88";
constexpr std::int32_t kVdc = 881;
constexpr const char* kQn = "iqn.2026-12.test.deadline:vdc881";
// The service's bound of a request, and how long the controller keeps the client waiting beyond it.
constexpr auto kRequestBound = 3s;
constexpr auto kPastTheBound = kRequestBound + 1s;

class DeadlineRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("deadline_road");
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("deadline_road");
    prefix_ = nivaro_test::unique_name("deadline_road") + "_";
    env_ = road::service_env(db_->url(), dir_, prefix_);
    env_["DISPATCHER_INSTANCE"] = "deadline-road";
    env_["REQUEST_DEADLINE_SECS"] = std::to_string(kRequestBound.count());
    ASSERT_EQ(road::seed_admin(db_->url()), "");
    // Read once at start-up: written before the service starts.
    db_->exec(fmt::format(R"(
      INSERT INTO management.cluster_options (an_option, value) VALUES ('feature.unified_storage', '1')
        ON CONFLICT (an_option) DO UPDATE SET value = EXCLUDED.value;
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy) VALUES (88000, '{pool}', 1000, {node}, 1, 0);
      INSERT INTO management.vdc (id, name) VALUES ({vdc}, 'deadline');
      INSERT INTO storage.dataset (guid, name, pool) VALUES (88001, '{pool}/vdc{vdc}', 88000);
      INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES ({vdc}, 88001, '{pool}/vdc{vdc}');
      INSERT INTO san.target (qn, type, pool) VALUES ('{qn}', 1, 88000);
      INSERT INTO san.target_assignment (target, vdc) VALUES ('{qn}', {vdc});
    )",
                          fmt::arg("pool", kPool), fmt::arg("node", kNode), fmt::arg("vdc", kVdc),
                          fmt::arg("qn", kQn)));
    auto client = road::start_client("deadline-client");
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    auto controller = nivaro_test::SanController::start({.pool = kPool});
    ASSERT_TRUE(controller) << controller.error();
    controller_ = std::move(*controller);
  }
  void TearDown() override {
    client_.reset();
    agent_.reset();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The storage agent of kNode, bound once the service declared its exchange: every command
  // answered as done.
  std::string start_agent() {
    auto login = nivaro_test::broker_login("storage_vhost");
    if (!login) return login.error();
    auto sim = nivaro_test::AgentSim::start({.login = *login,
                                             .queue = nivaro_test::unique_name("deadline-road-agent"),
                                             .declare = true,
                                             .bindings = {{"ctrl", fmt::format("storage-queue-{}", kNode)}}});
    if (!sim) return sim.error();
    agent_ = std::move(*sim);
    agent_->respond([](const nivaro_test::AgentMessage&) { return true; },
                    [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                      return nivaro_test::AgentReply::raw(json{{"id", m.rpc_id()},
                                                               {"jsonrpc", "2.0"},
                                                               {"method", m.method()},
                                                               {"result", {{"code", 1}}}}
                                                              .dump());
                    });
    return {};
  }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  fs::path dir_;
  std::string prefix_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<nivaro_test::AgentSim> client_;
  std::unique_ptr<nivaro_test::AgentSim> agent_;
  std::unique_ptr<nivaro_test::SanController> controller_;
};

// The deletion waits for its agents as long as its commands' own time-outs allow: a controller
// that answers after the request's bound does not cut it short.
TEST_F(DeadlineRoad, ATeardownAnsweredAfterTheRequestBoundFinishes) {
  controller_->script("iscsi-destroy-target", SanScript::hold(SanScript::success()));
  std::string failure;
  std::optional<nivaro_test::AgentMessage> answer;
  auto outcome = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_ / "work", env_, road::kServing, [&] {
    failure = start_agent();
    if (!failure.empty()) return;
    auto cookie = road::log_in(*client_, prefix_);
    if (!cookie) {
      failure = cookie.error();
      return;
    }
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    failure = road::publish_text(prefix_ + "dispatch", client_->queue(),
                                 road::request(id, "vdc-delete", {{"id", kVdc}, {"auth", {{"cookie", *cookie}}}}).dump(),
                                 id);
    if (!failure.empty()) return;
    if (!controller_->wait_held(1)) {
      failure = "the controller got no target removal";
      return;
    }
    std::this_thread::sleep_for(kPastTheBound);
    controller_->release_all();
    answer = road::wait_for_answer(*client_, id, 60s);
  });
  ASSERT_TRUE(outcome.reached_marker) << outcome.output;
  ASSERT_EQ(failure, "") << outcome.output;
  ASSERT_TRUE(answer) << "no answer\n" << outcome.output;
  EXPECT_EQ(answer->json.value("result", json()), (json{{"code", 1}, {"data", json::object()}})) << answer->json.dump();
  EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM management.vdc WHERE id = {}", kVdc)), "0");
  EXPECT_EQ(db_->scalar(fmt::format("SELECT count(*) FROM san.target WHERE qn = '{}'", kQn)), "0");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
}

}  // namespace
