// What follows a VM's status event: the wanted status of a VM wanted running that went Offline,
// the recovery passes asked for by pools and abnormal ends, and the setup of a "Windows" VM.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callbacks/vm/pool_state.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace vi_event_test {
// Its own names, apart from those of the suite's other files it is compiled with.
namespace reconcile_test {
namespace {

namespace vm = ndd::callbacks::vm;
// The migration that watches a VM in these cases.
const ndd::core::Uuid kWatching = *ndd::core::Uuid::parse("00000000-0000-4000-8000-000000001140");
namespace t = nivaro_observability::testing;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// These texts identify which branch the reconcile step took, so rewording the log messages there
// breaks the tests below.
constexpr const char* kLegacy =
    "VI_EVENT: terminal Offline without data.exit — reason not reported, admin_status 3->1 (legacy behaviour)";
constexpr const char* kConfirmed = "VI_EVENT: guest shutdown or Reduve stop command confirmed, admin_status 3->1";
constexpr const char* kPreserved = "VI_EVENT: abnormal/unknown termination — wanted=Started preserved";
constexpr const char* kLost =
    "VI_EVENT: admin_status 3->1 skipped — wanted status changed concurrently (manual stop/start won the race)";
constexpr const char* kRestarting =
    "VI_EVENT: admin_status 3->1 skipped — vms-restart in flight, intermediate Offline is not a guest shutdown";

// Status 1 at progress 100 is the terminal Offline. Without an exit record the body has no data
// key at all, which is a different case from a record with unusable content.
json offline(std::int32_t vm, std::optional<json> exit) {
  json body = {{"vm_id", vm}, {"status", 1}, {"progress", 100}};
  if (exit) body["data"] = {{"exit", *exit}};
  return body;
}

// The prefix includes the closing parenthesis, so a trigger whose name merely begins the same way
// is not counted, while text after it may vary.
std::size_t passes(const ScopedCapture& capture, const char* trigger) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    n += e.message.starts_with(fmt::format("RECOVERY: pass accepted (trigger={})", trigger)) ? 1 : 0;
  return n;
}

// The decision for a terminal Offline of a VM wanted running, by its exit record.
TEST_F(ViEventTest, WantedStatusByHowTheVmEnded) {
  struct Case {
    const char* name;
    std::int32_t vm;
    std::optional<json> exit;
    bool started_before;  // the VM's history has a Started row
    const char* admin_after;
    const char* line;
    const char* decision;
  };
  // Three kinds of ending reset the wanted status to 1: no exit record, initiator none with code 1
  // and no signal on a VM that has been Started, and a command whose method is vms-stop. The
  // remaining rows each break one of those conditions, or name another initiator, and must leave
  // it at 3. The initiator is compared with its case, and the code may be a number or text.
  const std::vector<Case> cases = {
      {"no exit record", 1201, std::nullopt, false, "1", kLegacy, "reset_no_contract"},
      {"guest power-off", 1202, json{{"initiator", "none"}, {"code", 1}}, true, "1", kConfirmed, "reset"},
      {"code as text", 1203, json{{"initiator", "none"}, {"code", "1"}}, true, "1", kConfirmed, "reset"},
      {"never started", 1204, json{{"initiator", "none"}, {"code", 1}}, false, "3", kPreserved, "preserve"},
      {"with a signal", 1205, json{{"initiator", "none"}, {"code", 1}, {"signal", 9}}, true, "3", kPreserved,
       "preserve"},
      {"code 0", 1206, json{{"initiator", "none"}, {"code", 0}}, true, "3", kPreserved, "preserve"},
      {"our stop", 1207, json{{"initiator", "command"}, {"method", "vms-stop"}}, false, "1", kConfirmed,
       "reset_command_stop"},
      {"our restart", 1208, json{{"initiator", "command"}, {"method", "vms-restart"}}, false, "3", kPreserved,
       "preserve"},
      {"command without method", 1209, json{{"initiator", "command"}}, false, "3", kPreserved, "preserve"},
      {"timeout", 1210, json{{"initiator", "timeout"}, {"code", 1}}, true, "3", kPreserved, "preserve"},
      {"other case", 1211, json{{"initiator", "Command"}, {"method", "vms-stop"}}, false, "3", kPreserved,
       "preserve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_vm({.id = c.vm, .admin_status = 3});
    // Status 3 at 100 is the Started row that separates "guest power-off" from "never started";
    // their exit records are identical.
    if (c.started_before) add_history(c.vm, {{3, 100}});
    // The capture opens after seeding and lasts for one case, so the counts below belong to this
    // delivery alone.
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver(offline(c.vm, c.exit)));
    EXPECT_EQ(admin_status(c.vm), c.admin_after);
    const auto lines = capture.with_message(c.line);
    // This must be an ASSERT because lines[0] is read next; a failure also ends the test, leaving
    // the later cases unrun.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(t::value_as<std::string>(lines[0].field("decision")), c.decision);
    EXPECT_EQ(t::value_as<bool>(lines[0].field("exit_block_present")), c.exit.has_value());
    // The pool is not consuming: a kept wanted status asks for no pass yet.
    EXPECT_EQ(passes(capture, "abnormal_offline"), 0u);
  }
}

TEST_F(ViEventTest, ExitRecordFieldsAreLogged) {
  create_vm({.id = 1220, .admin_status = 3});
  ScopedCapture capture(Level::Info);
  // The code is sent as text and the signal as a number, and both are expected in the log as text.
  // The capitalised initiator is not recognised, so it is logged as unknown with the received
  // spelling kept in initiator_raw.
  ASSERT_TRUE(deliver(offline(1220, json{{"initiator", "Command"}, {"code", "137"}, {"signal", 9}, {"method", "x"}})));
  const auto lines = capture.with_message(kPreserved);
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(t::value_as<std::string>(l.field("exit_code")), "137");
  EXPECT_EQ(t::value_as<std::string>(l.field("exit_signal")), "9");
  EXPECT_EQ(t::value_as<std::string>(l.field("initiator")), "unknown");
  EXPECT_EQ(t::value_as<std::string>(l.field("initiator_raw")), "Command");
  EXPECT_EQ(t::value_as<std::string>(l.field("method")), "x");
}

// A restart's Offline is its first half while its request is younger than the grace window.
TEST_F(ViEventTest, RestartInFlightKeepsTheWantedStatus) {
  struct Case {
    std::int32_t vm;
    int minutes_ago;
    const char* admin_after;
  };
  // The two ages lie on either side of the grace window: at 10 minutes the restart still explains
  // the Offline, at 20 it no longer does.
  for (const Case c : {Case{1230, 10, "3"}, Case{1231, 20, "1"}}) {
    create_vm({.id = c.vm, .admin_status = 3});
    ndd::stores::ViRecord record{.rpc_id = fmt::format("restart-{}", c.vm), .method = "vms-restart"};
    record.vm_id = c.vm;
    ASSERT_TRUE(nivaro_test::run(context().stores.vi().upsert(record)));
    // The request is aged after the upsert by moving its ts, in Unix seconds, 600 or 1200 seconds
    // into the past, so the test does not have to wait.
    store_exec(fmt::format("UPDATE vireq_store SET ts = strftime('%s','now') - {} WHERE rpc_id = 'restart-{}'",
                           c.minutes_ago * 60, c.vm));
    ScopedCapture capture(Level::Info);
    // With no exit record this Offline would normally reset the wanted status, so only the restart
    // request can keep it at 3.
    ASSERT_TRUE(deliver(offline(c.vm, std::nullopt)));
    EXPECT_EQ(admin_status(c.vm), c.admin_after) << c.minutes_ago;
    EXPECT_EQ(capture.with_message(kRestarting).size(), c.admin_after == std::string("3") ? 1u : 0u);
  }
}

// A user's stop or start that reached the row first wins.
TEST_F(ViEventTest, ConcurrentWantedChangeWins) {
  // The row already holds 1, as if a user's stop had been written just before the reconcile step
  // tries its own 3 to 1 change.
  create_vm({.id = 1240, .admin_status = 1});
  ScopedCapture capture(Level::Info);
  auto ctx = context();
  auto pool = services().postgres;
  // The step is called directly, without the event handler around it, so the row is certain to
  // differ from what the step expects.
  nivaro_test::run(vm::reconcile_admin_status(ctx, pool, 1240, offline(1240, std::nullopt)));
  EXPECT_EQ(admin_status(1240), "1");
  // A successful reset would also leave 1 in the row, so this log line is what shows that the
  // change was skipped.
  EXPECT_EQ(capture.with_message(kLost).size(), 1u);
}

// A pool that starts consuming asks for one recovery pass; so does a kept wanted status on a
// consuming pool.
TEST_F(ViEventTest, RecoveryPasses) {
  // A separate pool keeps the consuming flag away from z42, where the other tests' VMs live and
  // where no pass is expected.
  exec("INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy) VALUES (4343, 'z43', 3, "
       "'10.0.0.6', 4, 1)");
  struct Case {
    const char* state;
    std::size_t passes;
    const char* line;
  };
  // The rows run in order, each starting from the state the one before it left. Only a change to
  // consuming asks for a pass: the first row does, the repeat does not, and the last does again
  // after NotConsuming. The lower-case state must change nothing; if it were accepted, the last
  // row would be a repeat and ask for no pass.
  const Case cases[] = {
      {"Consuming", 1, "RECOVERY: pool consuming transition, requesting pass (trigger=pool_consuming, pool=z43)"},
      {"Consuming", 0, "VI_EVENT: pool z43 consuming set to true"},
      {"NotConsuming", 0, "VI_EVENT: pool z43 consuming set to false"},
      {"consuming", 0, "VI_EVENT: unknown pool state 'consuming'"},
      {"Consuming", 1, "VI_EVENT: pool z43 consuming set to true"},
  };
  for (const auto& c : cases) {
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver(json{{"vm_id", 1250}, {"data", {{"pool_name", "z43"}, {"state", c.state}}}}));
    EXPECT_EQ(passes(capture, "pool_consuming"), c.passes) << c.state;
    EXPECT_EQ(capture.with_message(c.line).size(), 1u) << c.line;
  }
  EXPECT_EQ(scalar("SELECT consuming FROM storage.pool WHERE name = 'z43'"), "t");

  // A crash of a VM on the consuming pool.
  create_vm({.id = 1251, .admin_status = 3});
  // create_vm puts each VM on z42, so this one is moved to the pool left consuming above.
  exec("UPDATE vm.machine SET pool = 4343 WHERE id = 1251");
  ScopedCapture capture(Level::Debug);
  // A timeout keeps the wanted status, and on a consuming pool that also asks for one pass; the
  // same ending on z42 asks for none.
  ASSERT_TRUE(deliver(offline(1251, json{{"initiator", "timeout"}})));
  EXPECT_EQ(admin_status(1251), "3");
  EXPECT_EQ(passes(capture, "abnormal_offline"), 1u);
}

// The setup of a "Windows" VM: started again after its Offline stops, marked created when it
// runs after two of them.
TEST_F(ViEventTest, GuestCompletionSequence) {
  struct Case {
    const char* name;
    VmSeed vm;
    std::vector<std::pair<int, int>> history;
    int status;
    int progress;
    bool migrating;
    bool start_sent;
    const char* admin_after;
    const char* completed_after;
  };
  const auto windows = [&](std::int32_t id, std::optional<std::int16_t> hw, int admin = 3) {
    // rhost is the simulated agent's node, so a start sent for the VM arrives in the queue that
    // commands_for reads. The full seed adds the rows its agent view needs.
    return VmSeed{.id = id, .os_type = kWindows, .admin_status = admin, .hw_version = hw, .rhost = node(), .full = true};
  };
  // The case names count the Offline rows seeded in the history, so "second Offline" has two.
  // Hardware version 3 needs two of them before a start is sent, while a VM without a version
  // needs one. When a start is sent the wanted status stays 3; otherwise an Offline resets it to
  // 1, unless a migration is watching. Completion needs Started at exactly 100 after two Offline
  // rows, and a migration does not hold it back.
  const std::vector<Case> cases = {
      {"hw 3, first Offline", windows(1301, 3), {{1, 100}}, 1, 100, false, false, "1", "f"},
      {"hw 3, second Offline", windows(1302, 3), {{1, 100}, {1, 100}}, 1, 100, false, true, "3", "f"},
      {"no hw, first Offline", windows(1303, std::nullopt), {{1, 100}}, 1, 100, false, true, "3", "f"},
      {"wanted stopped", windows(1304, 4, 1), {{1, 100}}, 1, 100, false, false, "1", "f"},
      {"other OS", VmSeed{.id = 1305, .os_type = kOtherOs, .rhost = node(), .full = true}, {{1, 100}}, 1, 100, false,
       false, "1", "f"},
      {"migrating Offline", windows(1306, 4), {{1, 100}}, 1, 100, true, false, "3", "f"},
      {"Started 99", windows(1307, 4), {{1, 100}, {1, 100}}, 3, 99, false, false, "3", "f"},
      {"Started after one Offline", windows(1308, 4), {{1, 100}}, 3, 100, false, false, "3", "f"},
      {"Started after two", windows(1309, 4), {{1, 100}, {1, 100}}, 3, 100, false, false, "3", "t"},
      {"Started after two, migrating", windows(1310, 4), {{1, 100}, {1, 100}}, 3, 100, true, false, "3", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_vm(c.vm);
    add_history(c.vm.id, c.history);
    // The subscription alone marks the VM as migrating, so its callback can be empty. It has to
    // exist before the event is delivered.
    if (c.migrating) context().stores.migration_watch().subscribe(c.vm.id, kWatching, [](const vm::VmAgentEvent&) {});
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver(json{{"vm_id", c.vm.id}, {"status", c.status}, {"progress", c.progress}}));
    // Done before the checks that follow, so a failure in them leaves no watch behind; it also
    // runs for cases that never subscribed.
    context().stores.migration_watch().unsubscribe(c.vm.id, kWatching);
    const auto sent = commands_for(c.vm.id);
    // The size is asserted first because sent[0] is read next, and a count of zero proves that no
    // start went out for this VM.
    ASSERT_EQ(sent.size(), c.start_sent ? 1u : 0u);
    if (c.start_sent) EXPECT_EQ(sent[0].method(), "vms-start");
    EXPECT_EQ(admin_status(c.vm.id), c.admin_after);
    EXPECT_EQ(scalar(fmt::format("SELECT create_completed FROM vm.machine WHERE id = {}", c.vm.id)), c.completed_after);
  }
}

}  // namespace
}  // namespace reconcile_test
}  // namespace vi_event_test
