// Inventory replies through the VM agent reply frame: what each reply writes, how a round is
// counted and answered once, what a liveness probe's reply and an error reply do, and the steps
// that follow a round (wake-up of wanted VMs, VMs no node reported, end of the recovery pass).
#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "callbacks/vm/handlers/inventory.hpp"
#include "callbacks/vm/handlers/wakeup.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "frame/agent_call.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace inventory_test {
namespace {

namespace asio = boost::asio;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace vm = ndd::callbacks::vm;

// These tests push agent replies through the inventory frame, or call the wake-up functions
// directly with a ranking, sender or relay of their own, and read the effects back from the
// database, the request stores, the journal, the client's and the agents' messages and the log.
// Log lines count as results, so changing a message's text breaks the tests that look for it. The
// database is shared by the tests and by the cases of a table, which is why loops set a VM's
// wanted status back to 1 and undo their other changes before the next case.
std::string id(std::int32_t vm) { return std::to_string(vm); }

// Wraps the data in a success envelope with result code 1, so a test spells out just the part it
// is about.
json result(json data) { return json{{"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}}; }

// The WARN line of a host round that found `vm` wanted (status 3, 1 GiB) on `node` but unreported.
std::string orphaned_line(std::int32_t vm, std::int32_t node) {
  // Fits a round with exactly one such VM, as a second would change both the count and the list.
  // ram prints as 1073741824, the default memory of VmSeed.
  return fmt::format("host-inventory orphaned VMs detected: 1 VMs with status=3 in DB but not reported by agents: "
                     "[vm_id={} node={} ram={}]",
                     vm, node, 1LL << 30);
}

class InventoryRound : public InventoryTest {
 protected:
  // The observed status of a VM ("" without a map row).
  static std::string observed(std::int32_t vm) {
    return scalar(fmt::format("SELECT status_id FROM vm.status_map WHERE vm_id = {}", vm));
  }
  static std::string binding(std::int32_t vm) {
    // Gives wanted status, rhost and last_node, with "-" for NULL: "3/-/200000" is wanted 3, not
    // bound, last node 200000. concat_ws skips NULL arguments, so without the coalesce a missing
    // rhost and a missing last_node would look alike.
    return scalar(fmt::format("SELECT concat_ws('/', status, coalesce(rhost::text, '-'), coalesce(last_node::text, '-')) "
                              "FROM vm.machine WHERE id = {}",
                              vm));
  }
  // The start commands both agents got for `vm`.
  static std::vector<nivaro_test::AgentMessage> starts(std::int32_t vm, int node_index) {
    std::vector<nivaro_test::AgentMessage> out;
    // A command without that path yields the default 0, which matches no created VM since their
    // ids begin at 1000.
    for (auto& m : commands(node_index, "vms-start"))
      if (m.json.value("/params/id"_json_pointer, 0) == vm) out.push_back(std::move(m));
    return out;
  }
  // A one-reply "vm-inventory" round listing nothing.
  static void empty_round() {
    // One reply is required, so this single delivery completes the round and sets off the wake-up
    // that follows it. A failed ASSERT here leaves this helper, not the calling test.
    const auto rpc_id = open_request("vm-inventory", 1);
    ASSERT_TRUE(deliver(rpc_id, result({{"VMs", json::object()}})));
  }
};

TEST_F(InventoryRound, AHostRoundWritesWhatTheNodesReportAndAnswersOnce) {
  // p1 starts as not consuming, so the reported Consuming is a change and requests a recovery
  // pass. p2 goes the other way, from the true set in SetUp() to false.
  exec("UPDATE storage.pool SET consuming = false WHERE name = 'p1'");
  const auto reported = create_vm({.pool = 0});
  const auto local = create_vm({.pool = 1});
  // Observed as 2 already, the value p2 will report: an equal status must add no history row.
  const auto unchanged = create_vm({.pool = 1, .observed = 2});
  // Wanted and observed as 3 but listed in neither reply, which makes it the one VM of the orphan
  // line.
  const auto orphan = create_vm({.pool = 0, .status = 3, .observed = 3});
  const auto rpc_id = open_request("host-inventory", 2, json{{"online_node_ids", {node(0), node(1)}}});
  ScopedCapture capture(Level::Debug);

  ASSERT_TRUE(deliver(rpc_id, result({{"p1", {{"state", "Consuming"}, {"VMs", {{id(reported), 3}}}}}})));
  // One of two replies is in, so the job has to stay: the frame needs its method to find the flow
  // for the second.
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_TRUE(client_replies(rpc_id).empty());
  EXPECT_EQ(capture.with_message("VI_REPLY: processed=1/2 method=host-inventory").size(), 1u);

  // The localhost pool's status wins over another pool's, in either order.
  ASSERT_TRUE(deliver(rpc_id, result({{"localhost", {{"VMs", {{id(local), 3}}}}},
                                      {"p2", {{"state", "NotConsuming"}, {"VMs", {{id(local), "1"}, {id(unchanged), 2}}}}}})));
  EXPECT_EQ(client_replies(rpc_id),
            (std::vector<json>{{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", json::object()}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  EXPECT_EQ(journal(rpc_id, "replied"), "t");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));

  EXPECT_EQ(observed(reported), "3");
  EXPECT_EQ(observed(local), "3");
  EXPECT_EQ(observed(unchanged), "2");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.status_history WHERE vm_id = {}", unchanged)), "0");
  // One row for each VM reported in the round. The one listed under two pools counts once, and the
  // unchanged one is recorded here although its status history stays empty.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM management.inv_h WHERE rpc_id = '{}'", rpc_id)), "3");
  // A PostgreSQL boolean joined to text reads true or false, unlike the t that a plainly selected
  // one gives.
  EXPECT_EQ(scalar("SELECT string_agg(name || '=' || consuming, ',' ORDER BY name) FROM storage.pool"),
            "p1=true,p2=false");
  EXPECT_EQ(capture
                .with_message("RECOVERY: pool consuming transition (host-inventory), requesting pass "
                              "(trigger=pool_consuming, pool=p1)")
                .size(),
            1u);
  EXPECT_EQ(capture.with_message(orphaned_line(orphan, node(0))).size(), 1u);
}

// An rpc_id that is no UUID records both replies under one round id; the answer lists what
// vm.machine and the agents disagree on, service VMs left out.
TEST_F(InventoryRound, AVmRoundListsItsDiscrepancies) {
  const auto listed = create_vm({.pool = 0});
  const auto missing = create_vm({.pool = 1});
  const std::string rpc_id = nivaro_test::unique_name("inv-round");
  open_request("vm-inventory", 2, json::object(), rpc_id);
  ASSERT_TRUE(deliver(rpc_id, result({{"VMs", {{id(listed), 1}}}})));
  ASSERT_TRUE(deliver(rpc_id, result({{"VMs", {{"999999", "3"}}}})));
  const auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  const json& data = replies[0]["result"]["data"];
  // The second reply sent its status as the text "3"; the merged answer holds the number.
  EXPECT_EQ(data["VMs"], (json{{id(listed), 1}, {"999999", 3}}));
  const auto& discrepancy = data["discrepancy"];
  // An entry pairs the id in vm.machine with the reported id, with null on the side that lacks the
  // VM. Entries are searched for one by one because VMs of other tests share the table and may be
  // listed too.
  EXPECT_NE(std::find(discrepancy.begin(), discrepancy.end(), json::array({missing, nullptr})), discrepancy.end());
  EXPECT_NE(std::find(discrepancy.begin(), discrepancy.end(), json::array({nullptr, 999999})), discrepancy.end());
  EXPECT_EQ(std::find(discrepancy.begin(), discrepancy.end(), json::array({listed, nullptr})), discrepancy.end());
  // get<int>() throws on null, so the null side is let through first.
  for (const auto& d : discrepancy) EXPECT_TRUE(d[0].is_null() || d[0].get<int>() >= 30) << d.dump();
  // If the two replies were recorded under different round ids, DISTINCT would keep both, joined
  // by a comma, and the comparison would fail.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(DISTINCT rpc_id::text, ',') FROM management.inv_h WHERE id IN ({}, "
                               "999999)",
                               listed)),
            vm::inventory_round_id(rpc_id).to_string());
}

// A liveness probe's reply, answered or failed, only ends the probe.
TEST_F(InventoryRound, ALivenessProbeReplyOnlyEndsTheProbe) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "error reply" : "result");
    const auto vm = create_vm({.pool = 0});
    // The suffix makes this id no UUID, so open_request() writes no journal row for it.
    const std::string rpc_id = ndd::core::Uuid::random_v4().to_string() + "-live-1";
    open_request("vm-inventory", 1, json{{"liveness_probe", true}}, rpc_id);
    // The successful variant reports 3 for a VM observed as 1; finding 1 afterwards shows that the
    // report was not applied.
    const json reply = failed ? json{{"error", {{"code", -1}, {"message", "down"}}}} : result({{"VMs", {{id(vm), 3}}}});
    ASSERT_TRUE(deliver(rpc_id, reply));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    EXPECT_EQ(observed(vm), "1");
    EXPECT_TRUE(client_replies(rpc_id).empty());
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM management.inv_h WHERE id = {}", vm)), "0");
  }
}

// A node's error reply counts towards the round and writes nothing; the answer stays a success.
TEST_F(InventoryRound, AnErrorReplyIsCountedAndWritesNothing) {
  const auto vm = create_vm({.pool = 0});
  const auto rpc_id = open_request("vm-inventory", 2);
  // The reply holds an error and, beside it, a usable result with status 3. The error decides, so
  // the VM stays observed as 1.
  ASSERT_TRUE(deliver(rpc_id, json{{"error", {{"code", -1}, {"message", "pool busy"}}},
                                   {"result", {{"data", {{"VMs", {{id(vm), 3}}}}}}}}));
  // Read between the two replies, because the second completes the round and removes the row.
  auto row = nivaro_test::run(stores().vi().get(rpc_id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->jobs_processed, 1);
  EXPECT_EQ(observed(vm), "1");
  ASSERT_TRUE(deliver(rpc_id, result({{"VMs", json::object()}})));
  const auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["result"]["code"], 1);
  EXPECT_EQ(replies[0]["result"]["data"]["VMs"], json::object());
}

TEST_F(InventoryRound, AWantedVmStartsOnItsPoolsNode) {
  const auto vm = create_vm({.pool = 0, .status = 3});
  // The round lists no VM, so this one does not count as seen running and the wake-up has to start
  // it.
  empty_round();
  const auto sent = starts(vm, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(starts(vm, 1).empty());
  const auto& command = sent[0];
  const std::string rpc_id = command.json.value("id", "");
  EXPECT_EQ(command.properties, command_properties(rpc_id, "inv_2dispatcher")) << "no headers";
  EXPECT_EQ(command.routing_key, fmt::format("node_{}", node(0)));
  EXPECT_EQ(command.json["jsonrpc"], "2.0");
  // A start on the pool's own node names no node in the command, and the record keeps node_id as
  // null to match.
  EXPECT_FALSE(command.json["params"].contains("node_id"));
  EXPECT_EQ(command.json["params"]["item"]["id"], vm);

  auto record = nivaro_test::run(stores().vi().get(rpc_id));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->method, "vms-start");
  EXPECT_EQ((*record)->vm_id, vm);
  EXPECT_EQ((*record)->params, (json{{"node_id", nullptr}, {"vm_id", vm}}));
  EXPECT_EQ((*record)->jobs_required, 1);
  EXPECT_EQ((*record)->pool_name, "p1");
  auto job = nivaro_test::run(stores().jobs().get(rpc_id));
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->method, "vms-start");
  EXPECT_EQ((*job)->internal, "wakeup");
  EXPECT_EQ((*job)->reply_to, "");
  EXPECT_FALSE((*job)->sync);
  // On the pool's node rhost stays NULL and just last_node is filled; a start on another node
  // fills both.
  EXPECT_EQ(binding(vm), fmt::format("3/-/{}", node(0)));
}

// The wake-up decides before it writes: a VM it does not start keeps its row as it was, and no
// command record is left behind.
TEST_F(InventoryRound, AVmTheWakeupCannotStartStaysAsItWas) {
  // The obstacles lie in different places: 128 GiB of memory against a node of 64 GiB, a vms-start
  // record already in the store, a node list naming node 0 alone while the VM's rhost is node 1,
  // and an option that turns the pass off.
  const struct {
    const char* name;
    VmSeed seed;
    std::function<void(std::int32_t vm)> arrange;
    std::size_t records = 0;  // start records of the VM afterwards (the one in flight)
  } kCases[] = {
      {"no room on its pool's node", {.pool = 0, .status = 3, .memory = 128LL << 30}, {}},
      {"a start already in flight", {.pool = 0, .status = 3},
       [](std::int32_t vm) {
         ASSERT_TRUE(nivaro_test::run(
             stores().vi().upsert({.rpc_id = nivaro_test::unique_name("start"), .method = "vms-start", .vm_id = vm})));
       },
       1},
      {"its pool's node unknown to the cluster manager", {.pool = 0, .status = 3, .rhost = node(1)},
       [](std::int32_t) { cluster_answers(fmt::format(R"([[{},"a",true,"ONLINE"]])", node(0)), "[]"); }},
      {"the pass is off", {.pool = 0, .status = 3},
       [](std::int32_t) { services().cluster_options.autonomous_vm_wakeup = 1; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto vm = create_vm(c.seed);
    const std::string before = binding(vm);
    // Calling an empty std::function throws, so cases without an arrangement skip it.
    if (c.arrange) c.arrange(vm);
    empty_round();
    EXPECT_TRUE(starts(vm, 0).empty());
    EXPECT_TRUE(starts(vm, 1).empty());
    EXPECT_EQ(binding(vm), before);
    // The one record expected in the in-flight case is the one its arrangement planted.
    auto pending = nivaro_test::run(stores().vi().vm_ids_in_flight({vm}, {"vms-start"}, 0));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), c.records);
    // SetUp() runs once per test and not per case, so the loop itself takes the VM out of the
    // wanted ones and restores the options and the manager's answers.
    exec(fmt::format("UPDATE vm.machine SET status = 1 WHERE id = {}", vm));
    services().cluster_options = {};
    cluster_up();
  }
}

// An NVMe-backed VM ranked onto another node starts there: the command names the node, the
// item carries no pool and its console the node's host; a VM the round saw running is left alone.
TEST_F(InventoryRound, TheWakeupPassStartsRemotelyAndSkipsVmsSeenRunning) {
  const auto remote = create_vm({.pool = 0, .status = 3, .nvme = true});
  const auto alive = create_vm({.pool = 0, .status = 3});
  // A fixed ranking that offers node 1 alone, while the VMs' pool is on node 0, so the start has
  // to be a remote one. The lambda captures nothing, so its coroutine does not depend on the
  // closure staying alive.
  const vm::NodeRanking rank = [](const vm::WakeupVm&, const vm::PlacementReservations&)
      -> asio::awaitable<ndd::Result<std::vector<std::int32_t>, ndd::error::DispatcherError>> {
    co_return std::vector<std::int32_t>{node(1)};
  };
  ScopedCapture capture(Level::Warn);
  const auto ctx = context();
  // The sender holds ctx by reference, so ctx is a named variable that outlives the pass.
  const ndd::callbacks::FollowUpSender send = [&ctx](ndd::callbacks::FollowUp start) {
    return ndd::callbacks::relay_command(ctx, std::move(start));
  };
  // The third argument names the VMs the finished inventory saw running; passing it directly saves
  // delivering a round.
  ASSERT_TRUE(nivaro_test::run(vm::wakeup_wanted_vms(ctx, send, {alive}, rank)));

  const auto sent = starts(remote, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(starts(remote, 0).empty());
  const json& params = sent[0].json["params"];
  EXPECT_EQ(params["node_id"], node(1));
  EXPECT_FALSE(params["item"].contains("pool"));
  EXPECT_FALSE(params["item"].contains("pool_name"));
  // The hostname seeded for node 1.
  EXPECT_EQ(params["item"]["vnc"]["host"], "host-b");
  auto record = nivaro_test::run(stores().vi().get(sent[0].json.value("id", "")));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->params, (json{{"node_id", node(1)}, {"vm_id", remote}}));
  // Both columns hold the chosen node: with node 200001 the binding reads "3/200001/200001".
  EXPECT_EQ(binding(remote), fmt::format("3/{0}/{0}", node(1)));

  EXPECT_TRUE(starts(alive, 0).empty());
  // Still as seeded, with neither node column filled.
  EXPECT_EQ(binding(alive), "3/-/-");
  EXPECT_EQ(capture
                .with_message(fmt::format(
                    "VM_LIVENESS: vm_id={} is reported alive by the inventory just finished, wakeup skipped", alive))
                .size(),
            1u);
}

// A start that cannot go out says which step failed (its VM agent record, its job or the publish),
// leaves no record and puts the VM's binding back.
TEST_F(InventoryRound, AWakeupStartThatCannotGoOutSaysWhichStepFailed) {
  // The trigger is created over a second connection to the store's file. It belongs to the schema,
  // so it stays in force after that connection closes and meets the store's own inserts until
  // allow() drops it.
  const auto refuse = [](const char* table, const char* when) {
    SQLite::Database db(store_file(), SQLite::OPEN_READWRITE);
    db.exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} WHEN {1} BEGIN SELECT RAISE(ABORT, "
                        "'refused by the test'); END",
                        table, when));
  };
  const auto allow = [](const char* table) {
    SQLite::Database db(store_file(), SQLite::OPEN_READWRITE);
    db.exec(fmt::format("DROP TRIGGER IF EXISTS refuse_{}", table));
  };
  const struct {
    const char* name;
    const char* refused_table;  // nullptr: the stores take the records
    const char* refused_when;
    bool publish_fails;
    const char* line;  // "{}" the VM; the error's text follows
  } kCases[] = {
      {"its VM agent record", "vireq_store", "NEW.method = 'vms-start'", false,
       "wakeup_wanted_vms: ViStore::upsert failed vm_id={}: "},
      {"its job", "job_store", "NEW.internal = 'wakeup'", false, "wakeup_wanted_vms: JobStore::upsert failed vm_id={}: "},
      {"the publish", nullptr, nullptr, true, "wakeup_wanted_vms: publish failed vm_id={}: AMQP error: gone"},
  };
  const std::vector<std::string> kStepLines = {"wakeup_wanted_vms: ViStore::upsert failed",
                                               "wakeup_wanted_vms: JobStore::upsert failed",
                                               "wakeup_wanted_vms: publish failed"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto vm = create_vm({.pool = 0, .status = 3});
    const std::string before = binding(vm);
    if (c.refused_table) refuse(c.refused_table, c.refused_when);
    // Stays empty where a trigger causes the failure; the publish case puts in a relay that sends
    // nothing and returns an AMQP error.
    ndd::callbacks::CommandRelay relay;
    if (c.publish_fails)
      relay = [](std::optional<ndd::stores::ViRecord>, std::optional<ndd::stores::JobRecord>,
                 const ndd::frame::AgentCommand&) -> asio::awaitable<Outcome> {
        co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("gone"));
      };
    const auto ctx = context({.relay = std::move(relay)});
    const ndd::callbacks::FollowUpSender send = [&ctx](ndd::callbacks::FollowUp start) {
      return ndd::callbacks::relay_command(ctx, std::move(start));
    };
    ScopedCapture capture(Level::Error);
    const auto woken = nivaro_test::run(vm::wakeup_wanted_vms(ctx, send, {}));
    // Dropped ahead of the first ASSERT, so a failed check cannot leave the trigger behind for
    // later tests.
    if (c.refused_table) allow(c.refused_table);
    // A start that fails does not fail the pass: the call still succeeds and the log tells what
    // happened.
    ASSERT_TRUE(woken);
    std::vector<std::string> lines;
    // Lines of all three steps are collected, not just the expected one, so a case also fails when
    // a second step logs an error.
    for (const auto& e : capture.events())
      for (const auto& step : kStepLines)
        if (e.message.starts_with(step)) lines.push_back(e.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format(fmt::runtime(c.line), vm))) << lines[0];
    EXPECT_TRUE(starts(vm, 0).empty());
    EXPECT_EQ(binding(vm), before);
    auto pending = nivaro_test::run(stores().vi().vm_ids_in_flight({vm}, {"vms-start"}, 0));
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty()) << "no record stays behind";
    // Were this VM still wanted, the next case's pass would try it too and log a second line.
    exec(fmt::format("UPDATE vm.machine SET status = 1 WHERE id = {}", vm));
  }
}

// The client's answer could not be sent: the wake-up, the orphan check and the end of the pass
// still run, and the failure is the reply's outcome.
TEST_F(InventoryRound, AFailedAnswerDoesNotSkipWhatFollowsTheRound) {
  // One VM for each follow-up step: this one must get its start command, the next must appear in
  // the orphan warning.
  const auto wanted = create_vm({.pool = 0, .status = 3});
  const auto orphan = create_vm({.pool = 1, .status = 3, .observed = 3});
  const auto rpc_id = open_request("host-inventory", 1, json{{"online_node_ids", {node(1)}}});
  ScopedCapture capture(Level::Warn);
  // The publisher given here fails the client's answer but does not carry the agents' commands, so
  // the start checked below still goes out.
  auto out = deliver(rpc_id, result(json::object()),
                     {.publisher = [](std::string, std::string, std::string) -> asio::awaitable<Outcome> {
                       co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("client queue gone"));
                     }});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("client queue gone"), std::string::npos);
  // The round is closed even though its answer was lost.
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(starts(wanted, 0).size(), 1u);
  EXPECT_EQ(capture.with_message(orphaned_line(orphan, node(1))).size(), 1u);
}

// The node a woken VM starts on: the first candidate that passes the RAM gate, never a node
// that was not checked.
TEST_F(InventoryRound, TheWakeupNodeChoice) {
  const std::int32_t a = node(0), b = node(1);
  using Start = vm::WakeupStart;
  // Traced for the ranking {b, a} with b full: b fails the RAM gate, a passes, and as a is the
  // pool's own node the result is {nullopt, a}. With room on b the result is {b, nullopt}.
  const struct {
    const char* name;
    bool nvme;
    std::optional<std::int32_t> pool_node;
    std::optional<std::vector<std::int32_t>> ranked;  // none: the ranking fails
    std::vector<std::int32_t> full;
    // Start holds rhost first and last_node_record second. The chosen starts set one of the two:
    // rhost for another node, last_node_record for the pool's own.
    std::optional<Start> chosen;
  } kCases[] = {
      {"its pool's node", false, a, {}, {}, Start{std::nullopt, a}},
      {"its pool's node is full", false, a, {}, {a}, std::nullopt},
      {"no pool node", false, std::nullopt, {}, {}, std::nullopt},
      {"ranked: the best is full, the next is its pool's", true, a, std::vector{b, a}, {b}, Start{std::nullopt, a}},
      {"ranked: another node", true, a, std::vector{b, a}, {}, Start{b, std::nullopt}},
      {"ranked: all full", true, a, std::vector{b, a}, {a, b}, std::nullopt},
      {"nothing ranked", true, a, std::vector<std::int32_t>{}, {}, std::nullopt},
      {"ranking failed: its pool's node", true, a, std::nullopt, {}, Start{std::nullopt, a}},
      {"ranking failed and no pool node", true, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  const auto vm = create_vm({.pool = 0});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One byte of RAM, so the 1 GiB VM cannot fit on the node.
    for (auto n : c.full) exec(fmt::format("UPDATE node.node SET ram = 1 WHERE id = {}", n));
    vm::PlacementReservations reservations;
    std::vector<vm::PlacementReservations> seen;
    const vm::NodeRanking rank = [&](const vm::WakeupVm&, const vm::PlacementReservations& r)
        -> asio::awaitable<ndd::Result<std::vector<std::int32_t>, ndd::error::DispatcherError>> {
      // Copied, because the reference leads to reservations that change once a node is chosen.
      seen.push_back(r);
      // A failed ranking differs from an empty one: the failure falls back to the pool's node, if
      // there is one, while an empty list means that no node is chosen.
      if (!c.ranked) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("no node status"));
      co_return *c.ranked;
    };
    const vm::WakeupVm wake{.vm_id = vm, .rpc_id = "r", .nvme = c.nvme, .cpu_count = 2, .memory_count = 1LL << 30,
                            .pool_node = c.pool_node};
    const auto ctx = context();
    auto first = nivaro_test::run(vm::choose_wakeup_node(ctx, wake, reservations, rank));
    EXPECT_EQ(first, c.chosen);
    if (c.chosen) {
      const std::int32_t n = c.chosen->rhost ? *c.chosen->rhost : *c.chosen->last_node_record;
      // Choosing a node also reserves the VM's share of it, here 2 CPUs and 1 GiB on node n.
      EXPECT_EQ(reservations, (vm::PlacementReservations{{n, {2, 1LL << 30}}}));
      // A second VM of the same pass is ranked with the first one's reservation.
      (void)nivaro_test::run(vm::choose_wakeup_node(ctx, wake, reservations, rank));
      // The first call ranks with no reservations and the second with those of the first, so the
      // last recorded input must show them. The check is limited to NVMe-backed VMs, since back()
      // needs a ranking to have been asked for.
      if (c.nvme) EXPECT_EQ(seen.back(), (vm::PlacementReservations{{n, {2, 1LL << 30}}}));
    } else {
      // A VM that gets no node must reserve nothing, or it would take room from the VMs after it.
      EXPECT_TRUE(reservations.empty());
    }
    // SetUp() does not restore node RAM, so without this line later cases and tests would still
    // find these nodes full.
    exec(fmt::format("UPDATE node.node SET ram = {} WHERE id IN ({}, {})", 64LL << 30, a, b));
  }
}

}  // namespace
}  // namespace inventory_test
