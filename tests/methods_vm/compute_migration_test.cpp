// The compute pipeline of vm-migrate end to end on the reply area stand: VM agents on nodes 181 and
// 182 and their storage agents played on the real broker, their answers handed to the VM agents'
// and the storage agents' reply areas, the VM's status events handed to the VM agents' event
// entry as an agent sends them. What the migration's record, the VM, its lock and its port show
// at the end, and what the agents were sent.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "amqp/message_context.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "callbacks/vm/event.hpp"
#include "core/uuid.hpp"
#include "domain/vm/compute_migration.hpp"
#include "frame/port_source.hpp"
#include "support/held_table.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace compute_migration_test {
namespace {

namespace dvm = ndd::domain::vm;
using nlohmann::json;

std::atomic<bool> target_answers{true};
std::atomic<bool> source_answers{true};

// VMs running on node 181, pool z81 (served by 181), on the suite's OS profile.
class ComputeMigration : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    vm_stand_up({.name = "cmig",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {181, 182},
                 .storage_nodes = {181, 182},
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (181, 'n181', '10.81.0.1'),
                       (182, 'n182', '10.82.0.1');
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy) VALUES
                       (8100, 'z81', 181, '10.0.0.81/24', 1, 0);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b81', 'freebsd-14-cmig', 1, 2, 1, 2, 30, 5, 'active', true);
                 )",
                 .then = []() -> std::string {
                   // The agents answer as they would, each answer handed to its reply area.
                   const auto answer_as = [](const ndd::callbacks::ReplyArea* area) {
                     return [area](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                       if (m.method() == "vms-receive" && !target_answers) return std::nullopt;
                       if (m.method() == "vms-send" && !source_answers) return std::nullopt;
                       const std::string id = m.json.value("id", "");
                       const json reply{{"id", id}, {"jsonrpc", "2.0"}, {"method", m.method()}, {"result", {{"code", 1}}}};
                       const auto out = area ? deliver(id, reply, {.area = area}) : deliver(id, reply);
                       EXPECT_TRUE(out) << m.method() << ": " << out.error().to_string();
                       return std::nullopt;
                     };
                   };
                   for (int node : {181, 182}) {
                     vm_agent_of(node)->respond(
                         [](const nivaro_test::AgentMessage& m) {
                           return m.method() == "vms-receive" || m.method() == "vms-send";
                         },
                         answer_as(&ndd::callbacks::vm::kArea));
                     storage_agent_of(node)->respond(
                         [](const nivaro_test::AgentMessage& m) { return m.method() == "vm-send-receive"; },
                         answer_as(nullptr));
                   }
                   return "";
                 }});
  }
  void SetUp() override {
    VmStand::SetUp();
    target_answers = true;
    source_answers = true;
  }

  static inline std::int32_t last_vm = 810;
  static std::int32_t make_vm(std::int32_t rhost = 181) {
    const std::int32_t vm = ++last_vm;
    exec(fmt::format("INSERT INTO storage.dataset (guid, name, pool, type) VALUES ({0}01, 'z81/vm/{0}', 8100, 1);"
                     "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, root_dataset,"
                     " os_profile, rhost, last_node, create_completed, locked) VALUES ({0}, 1, 'm{0}', 3, 2, 1024, 1, "
                     "8100, {0}01, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b81', {1}, {1}, true, true);"
                     "INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, 8000 + {0});"
                     "INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 3, 100)",
                     vm, rhost));
    return vm;
  }
  static std::string accept(std::int32_t vm, const char* state = "accepted") {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, "
                     "source_node_id, target_node_id, source_pool_id) VALUES ('{}', {}, 1, '{}', 'preparing', 0, "
                     "181, 182, 8100)",
                     id, vm, state));
    return id;
  }
  static void run_pipeline(const std::string& id, std::int32_t vm, std::uint32_t timeout) {
    run_loop([&](Tasks) -> boost::asio::awaitable<void> {
      co_await dvm::run_compute_migration(ndd::frame::PortSource(services(), &stores()), *ndd::core::Uuid::parse(id), vm,
                                          182, timeout, 100);
    });
  }
  // A status event of the VM as its agent sends it, through the VM agents' event entry.
  static void event(std::int32_t vm, int status, int progress) {
    ndd::amqp::MessageContext message;
    const std::string text = json{{"vm_id", vm}, {"status", status}, {"progress", progress}}.dump();
    message.body.assign(text.begin(), text.end());
    (void)nivaro_test::run(ndd::callbacks::vm::handle_vm_agent_event(context(), message));
  }
  static std::string record(const std::string& id, const char* columns = "state || '|' || phase || '|' || progress") {
    return scalar(fmt::format("SELECT {} FROM vm.migration_state WHERE migration_id = '{}'", columns, id));
  }
  static std::string vm_row(std::int32_t vm) {
    return scalar(fmt::format("SELECT (SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {0}) || ' ' "
                              "|| (SELECT coalesce(rhost::text, '-') || ' ' || last_node || ' ' || locked FROM vm.machine "
                              "WHERE id = {0})",
                              vm));
  }
  // The item of the first `method` command for `vm` the VM agent of `node` got.
  static json item_of(std::int32_t node, const char* method, std::int32_t vm) {
    auto got = vm_agent_of(node)->settle();
    if (!got) return json();
    for (const auto& m : *got)
      if (m.method() == method && m.json["params"]["item"].value("id", json()).dump().find(std::to_string(vm)) != std::string::npos)
        return m.json["params"]["item"];
    return json();
  }
  static std::size_t sent(std::int32_t node, const char* method, std::int32_t vm) {
    std::size_t n = 0;
    auto got = vm_agent_of(node)->settle();
    if (!got) return 0;
    for (const auto& m : *got)
      if (m.method() == method && m.json["params"]["item"].value("id", json()).dump().find(std::to_string(vm)) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(ComputeMigration, TheVmMovesToTheTargetAndTheRecordEndsDone) {
  const std::int32_t vm = make_vm();
  const std::string id = accept(vm);
  // The source reports sending while the transfer runs.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    event(vm, 20, 100);
  });
  run_pipeline(id, vm, 30);
  sender.join();
  EXPECT_EQ(record(id), "done|done|100");
  EXPECT_EQ(vm_row(vm), "3/100 182 182 false");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.migration_port WHERE migration_id = '{}'", id)), "0");
  EXPECT_EQ(sent(181, "vms-remove", vm), 1u) << "the source drops its copy";
  EXPECT_EQ(sent(182, "vms-remove", vm), 0u);
  // The copy the source drops is the VM as it sent it, not as it stands after the move.
  EXPECT_EQ(item_of(181, "vms-remove", vm), item_of(181, "vms-send", vm));
}

// A destination that never confirms: while the source has not confirmed its send either, the
// destination is told to remove what it got and the migration fails; once the source confirmed,
// the VM may run nowhere but the destination, so nothing is removed and the migration is left
// active and locked, marked for a person to look at.
TEST_F(ComputeMigration, ATargetThatNeverAnswersTimesOut) {
  const struct {
    const char* name;
    bool source_answers;
    std::string record;
    std::string vm;
    std::size_t removals;  // at the target
  } cases[] = {
      {"neither side confirmed", false,
       "failed|timeout|100|{\"code\": -1611, \"phase\": \"timeout\", \"source\": \"dispatcher\", "
       "\"message\": \"Live migration timeout\"}|-",
       "19/100 181 181 false", 1},
      {"the source confirmed its send", true, "running|receiving|5|-|true", "18/5 181 181 true", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target_answers = false;
    source_answers = c.source_answers;
    const std::int32_t vm = make_vm();
    const std::string id = accept(vm);
    run_pipeline(id, vm, 3);
    EXPECT_EQ(record(id, "state || '|' || phase || '|' || progress || '|' || coalesce(error::text, '-') || '|' || "
                         "coalesce(controller_status->'dispatcher'->>'needs_attention', '-')"),
              c.record);
    EXPECT_EQ(vm_row(vm), c.vm);
    EXPECT_EQ(sent(182, "vms-remove", vm), c.removals);
  }
}

// The destination's confirmation waits while the pipeline is held up past its deadline: what
// arrived is read before the deadline decides.
TEST_F(ComputeMigration, AConfirmationThatArrivedBeforeTheDeadlineIsTaken) {
  target_answers = false;
  const std::int32_t vm = make_vm();
  const std::string id = accept(vm);
  constexpr std::uint32_t kTimeout = 3;
  const auto started = std::chrono::steady_clock::now();
  std::thread destination([&] {
    const auto receive = [&]() -> std::optional<json> {
      for (const auto& m : vm_agent_of(182)->messages())
        if (m.method() == "vms-receive" && m.json["params"]["item"].value("id", json()).dump().find(std::to_string(vm)) !=
                                               std::string::npos)
          return m.json;
      return std::nullopt;
    };
    const auto until = [](const std::function<bool()>& holds) {
      for (int i = 0; i < 400 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return holds();
    };
    ASSERT_TRUE(until([&] { return receive().has_value(); }));
    // The record held: the pipeline stops at the next event it mirrors.
    nivaro_test::HeldTable held(db_url(), "vm.migration_state");
    event(vm, 20, 50);
    ASSERT_TRUE(until([&] {
      return scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock' AND query LIKE '%migration_state%'") != "0";
    }));
    const std::string rpc_id = (*receive())["id"];
    EXPECT_TRUE(deliver(rpc_id, json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-receive"},
                                     {"result", {{"code", 1}}}},
                        {.area = &ndd::callbacks::vm::kArea}));
    EXPECT_TRUE(until([&] { return std::chrono::steady_clock::now() > started + std::chrono::seconds(kTimeout + 1); }));
    held.release();
  });
  run_pipeline(id, vm, kTimeout);
  destination.join();
  EXPECT_EQ(record(id), "done|done|100");
  EXPECT_EQ(vm_row(vm), "3/100 182 182 false");
}

// Resumed after the destination took the VM (its new place recorded): the target is never taken
// for the source; only the bookkeeping is finished.
TEST_F(ComputeMigration, AResumedMigrationWhoseVmRunsOnTheTargetOnlyFinishes) {
  const std::int32_t vm = make_vm(182);
  const std::string id = accept(vm);
  run_pipeline(id, vm, 30);
  EXPECT_EQ(record(id), "done|done|100");
  EXPECT_EQ(vm_row(vm), "3/100 182 182 false");
  EXPECT_EQ(sent(182, "vms-receive", vm), 0u);
  EXPECT_EQ(sent(182, "vms-send", vm), 0u);
  EXPECT_EQ(sent(182, "vms-remove", vm), 0u) << "the node the VM runs on keeps it";
  EXPECT_EQ(sent(181, "vms-remove", vm), 1u) << "the recorded source drops its copy";
}

// A second pipeline of the same VM takes over its status events: the first one's event channel
// closes, which ends it, and the first one's end leaves the second's subscription in place.
TEST_F(ComputeMigration, ASecondPipelineOfTheVmTakesOverItsEvents) {
  target_answers = false;
  source_answers = false;
  const std::int32_t vm = make_vm();
  const std::string first = accept(vm);
  // One active migration per VM: the second one's record is active only once the first ended.
  const std::string second = accept(vm, "failed");
  std::thread events([&] {
    for (int i = 0; i < 400 && !record(first).starts_with("failed|"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!record(first).starts_with("failed|")) return;
    exec(fmt::format("UPDATE vm.migration_state SET state = 'running' WHERE migration_id = '{}'", second));
    event(vm, 18, 50);
  });
  run_loop([&](Tasks tasks) -> boost::asio::awaitable<void> {
    tasks->spawn("first", dvm::run_compute_migration(ndd::frame::PortSource(services(), &stores()),
                                                     *ndd::core::Uuid::parse(first), vm, 182, 30, 100));
    // Once the first one waits for the agents, the second one starts.
    for (int i = 0; i < 400 && !record(first).starts_with("running|receiving"); ++i) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(25));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_await dvm::run_compute_migration(ndd::frame::PortSource(services(), &stores()), *ndd::core::Uuid::parse(second),
                                        vm, 182, 3, 100);
  });
  events.join();
  EXPECT_EQ(record(first, "state || '|' || (error->>'message')"), "failed|event channel closed");
  EXPECT_EQ(record(second, "state || '|' || phase || '|' || (controller_status->'receive'->>'progress')"),
            "failed|timeout|50");
}

// A pipeline whose migration another ended (a newer one of the VM took over, say) fails without
// touching what is no longer its own: the VM's status, its lock and the destination stay.
TEST_F(ComputeMigration, AFailureOfAMigrationThatEndedLeavesTheVmAlone) {
  target_answers = false;
  source_answers = false;
  const std::int32_t vm = make_vm();
  const std::string id = accept(vm, "failed");
  run_pipeline(id, vm, 2);
  EXPECT_EQ(record(id), "failed|preparing|0");
  EXPECT_EQ(vm_row(vm), "18/5 181 181 true");
  EXPECT_EQ(sent(182, "vms-remove", vm), 0u);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.migration_port WHERE migration_id = '{}'", id)), "0");
}

// The destination confirmed, but what records the VM's new place cannot be written: the VM is not
// shown failed nor unlocked while it runs there; the record stays active, marked for a look.
TEST_F(ComputeMigration, AConfirmedMigrationIsNeverAbandonedHalfWay) {
  const std::int32_t vm = make_vm();
  const std::string id = accept(vm);
  exec(fmt::format(R"(
    CREATE FUNCTION public.no_new_place() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'placement refused'; END $$;
    CREATE TRIGGER no_new_place BEFORE UPDATE OF last_node ON vm.machine FOR EACH ROW
      WHEN (NEW.id = {}) EXECUTE FUNCTION public.no_new_place();)", vm));
  run_pipeline(id, vm, 30);
  exec("DROP TRIGGER no_new_place ON vm.machine; DROP FUNCTION public.no_new_place()");
  EXPECT_EQ(record(id, "state || '|' || (controller_status->'dispatcher'->>'needs_attention')"), "running|true");
  EXPECT_EQ(vm_row(vm), "18/5 181 181 true");
}

}  // namespace
}  // namespace compute_migration_test
