// A VM's snapshots end to end: vms-snapshot, vms-rollback and vms-snapshot-remove against a
// migrated database and the request stores, their commands taken by a storage agent played on the
// real broker (storage-queue-57; node 58 serves pool z58 and has no agent), the agent's answers
// handed to the storage agents' reply area, which settles the database and answers the client
// once; and the two snapshot lists. What each path leaves: the VM's rows, its lock, the pending
// records, the journal row.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "background/async_timeout.hpp"
#include "callbacks/storage/area.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "methods/misc/snapshot_list.hpp"
#include "methods/vm/vm_snapshot_list.hpp"
#include "methods/vm/vms_rollback.hpp"
#include "methods/vm/vms_snapshot.hpp"
#include "methods/vm/vms_snapshot_remove.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/agent_sim.hpp"
#include "support/grants.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace vm_snapshots_test {
namespace {

namespace vmm = ndd::methods::vm;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// The node whose storage agent the suite plays. The number ties three places together: the
// current_node of the seeded pool z57, the queue name "storage-queue-57" and the relayed log line,
// so they have to change together.
constexpr std::int32_t kNode = 57;
// The vDC that test VMs get by default. It has to be one of the two seeded ones; user 571 is
// scoped to it and user 572 to vDC 12.
constexpr std::int32_t kVdc = 11;
// The log target of the reply flow, compared for equality with captured events where the message
// text is only partly known.
constexpr const char* kFlowTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::vm_snapshot";

// Shared by the whole suite and only counted upwards, so no two VMs get the same id. It is
// incremented before use: the first VM is 5701, which leaves 5699 free as the id of a VM that
// doesn't exist.
std::int32_t last_vm = 5700;

// What a test may vary about a VM. Being an aggregate with defaults, it lets a test name just the
// members that matter to it, as in make_vm({.status_id = 3}). The text members are pasted into the
// SQL as they stand.
struct Vm {
  const char* pool = "5700";  // z57 on node 57; 5800: z58 on node 58 (no agent); 5900: z59, not consuming
  std::int32_t vdc = kVdc;
  // Version "3" is what makes the three relaying methods refuse a VM, with -3622, -4224 and -4324.
  const char* hw_version = "4";
  // Goes to vm.status_map. The admin status is a separate column, vm.machine.status, which make_vm
  // sets to 1 whatever this says; the rollback tests set the two apart on purpose.
  std::int32_t status_id = 1;  // operational: 1 stopped, 3 running
  // Without a row in vm.status_map a VM's snapshots are still listed for an unrestricted caller,
  // but not for one scoped to a vDC.
  bool in_status_map = true;
  // Starts the VM with its lock already taken, as if another operation held it.
  bool locked = false;
};

// Grants holding one role on one vDC. They are handed to the method separately from the uid, whose
// own scope rows are in the database, so a test can make the two disagree. Role 957 is the one the
// seed gives to users 571 and 572.
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 957});
  return g;
}

// Who calls: unrestricted by default.
struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  // The seeded scoped users are 571 (vDC 11) and 572 (vDC 12); a test that narrows the grants sets
  // the uid along with them.
  std::int32_t uid = 1;
};

// The helpers are static so that the case tables can hold them as plain function pointers and a
// second thread can call them without the fixture object. Nothing in this class clears rows
// between tests: each test makes its own VMs and uses a guid range of its own, and a new test has
// to pick guids that are still free.
class VmSnapshots : public nivaro_test::VmStand {
 protected:
  // Runs once before the first test of the suite, so the seeded pools, vDCs, users and roles are
  // common to all of them and must not be changed by a test.
  static void SetUpTestSuite() {
    // Only node 57 gets an agent although two nodes are seeded; that gap is what makes a publish
    // for pool z58 fail. The two users hold the same role on different vDCs, so a difference in
    // what they may do comes from the scope and not from the role.
    vm_stand_up({.name = "vmsnap",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .storage_nodes = {kNode},
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (57, 'n57', '10.57.0.1', 68719476736, 32), (58, 'n58', '10.58.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet, consuming)
                       VALUES (5700, 'z57', 57, '10.0.0.57', 1, 1, '10.9.0.57', true),
                              (5800, 'z58', 58, '10.0.0.58', 1, 1, '10.9.0.58', true),
                              (5900, 'z59', 57, '10.0.0.59', 1, 1, '10.9.0.59', false);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b57', 'freebsd-14-snap', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (11, 'eleven', 100, 1000, 100), (12, 'twelve', 100, 1000, 100);
                   INSERT INTO management.a_role (id, name) VALUES (957, 'snapshotter');
                   INSERT INTO management.an_user (id, name, active) VALUES (571, 'scoped', true), (572, 'other', true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (571, 957), (572, 957);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value)
                       VALUES (571, 957, 1, 11), (572, 957, 1, 12);
                 )"});
  }

  // Derives the root dataset's guid from the VM id, so no lookup is needed: VM 5701 has root
  // 5705701. The values lie above the snapshot guids written out in the tests, which stay below
  // 580000.
  static std::int32_t root_of(std::int32_t vm) { return 5700000 + vm; }
  // The same scheme for the one disk, in a range of its own: VM 5701 has disk 5805701.
  static std::int32_t disk_of(std::int32_t vm) { return 5800000 + vm; }

  // A VM with its root dataset (named as the agents name it, under "/pools/") and one disk.
  static std::int32_t make_vm(const Vm& vm = {}) {
    // The counter is a plain integer, so VMs have to be made on the test's main thread; the racing
    // test makes its VM before it starts the second one.
    const std::int32_t id = ++last_vm;
    // {0:09} pads the id to nine digits: VM 5701 lives at z57/.vm_V4/000005701. The path says z57
    // even for a VM on another pool; the pool column is what tells them apart. Dataset type 1 is
    // the root, 3 a disk, and add_snapshot writes 2 for a snapshot. The fixed "modified" of 2023
    // lets the rollback test see that the column was written anew.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '/pools/z57/.vm_V4/{0:09}', {2}, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, description, status, os_type, os_profile, hw_version, memory_count,
                              cpu_count, pool, root_dataset, boot_media, nvme, locked, created, modified)
          VALUES ({0}, {3}, 'vm{0}', 'now', 1, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b57', {4}, 8589934592, 8, {2}, {1},
                  0, true, {5}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, 30000 + {0});
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({6}, 'z57/.vm_V4/{0:09}/disk_1', {2}, 3, 1024);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {6}, 10);
    )",
                     id, root_of(id), vm.pool, vm.vdc, vm.hw_version, vm.locked ? "true" : "false", disk_of(id)));
    // The row is left out altogether instead of being written with some neutral status, because
    // the lists look at whether the VM is mapped at all.
    if (vm.in_status_map)
      exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, {}, 100, now())", id,
                       vm.status_id));
    return id;
  }
  // A snapshot of the VM's root dataset, named "<root>@<name>" unless `full` names it.
  static void add_snapshot(std::int32_t vm, std::int64_t guid, const std::string& name, std::int64_t crtime,
                           const char* volsize = "0", const char* full = nullptr) {
    // When `full` is given it is taken word for word and `name` is ignored, which allows names
    // with no '@' or with several.
    const std::string dataset = full ? std::string(full) : fmt::format("z57/.vm_V4/{:09}@{}", vm, name);
    // The snapshot needs two rows: the dataset of type 2 and the assignment that makes it this
    // VM's. `volsize` is text so that "NULL" can be passed. The epoch seconds are turned into a
    // UTC time, independent of the session's time zone, so snapshots_of reads the same number
    // back.
    exec(fmt::format("INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({0}, '{1}', 5700, 2, {2});"
                     "INSERT INTO vm.snapshot_assignment VALUES ({3}, {0}, to_timestamp({4}) AT TIME ZONE 'UTC');",
                     guid, dataset, volsize, vm, crtime));
  }
  static bool locked(std::int32_t vm) {
    // A NULL lock counts as unlocked.
    return scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)) == "t";
  }
  // Folds a row into one string so that a single comparison covers it, for example "z57/x@renamed
  // 2 5700 0" for name, type, pool and size. A NULL size is shown as '-', since a NULL operand
  // would turn the whole concatenation into NULL. The tests read an empty string as "the row is
  // gone".
  static std::string dataset(std::int64_t guid) {
    return scalar(fmt::format("SELECT name || ' ' || type || ' ' || pool || ' ' || coalesce(volsize::text, '-') "
                              "FROM storage.dataset WHERE guid = {}",
                              guid));
  }
  // Gives "guid@epoch" pairs, oldest first, such as "579303@1600000000 579301@1700000000".
  // string_agg yields NULL when there are no rows, which the coalesce turns into an empty string,
  // the tests' sign for a VM without snapshots.
  static std::string snapshots_of(std::int32_t vm) {
    return scalar(fmt::format(
        "SELECT coalesce(string_agg(guid::text || '@' || extract(epoch FROM crtime)::bigint, ' ' ORDER BY crtime), '') "
        "FROM vm.snapshot_assignment WHERE machine_id = {}",
        vm));
  }

  // P, the type the parameters are decoded into, has to be spelled out, as nothing in the
  // arguments reveals it; F follows from the function passed. Decoding is part of the call, so a
  // parameter that doesn't validate comes back as an error result like any other refusal.
  template <class P, class F>
  static Called call(const char* method, const json& params, F f, const Caller& who = {}) {
    return call_method(method, params, {.grants = who.grants, .caller = {.uid = who.uid}}, decoded<P>(f));
  }
  // This and the next two wrappers share one signature so that they fit the `Call` pointers of the
  // tables. A default argument doesn't survive in a function pointer, which is why calls through a
  // table pass a Caller explicitly.
  static Called snapshot(const json& params, const Caller& who = {}) {
    return call<vmm::VmsSnapshotParams>("vms-snapshot", params, &vmm::vms_snapshot, who);
  }
  static Called rollback(const json& params, const Caller& who = {}) {
    return call<vmm::VmsRollbackParams>("vms-rollback", params, &vmm::vms_rollback, who);
  }
  static Called remove(const json& params, const Caller& who = {}) {
    return call<vmm::VmsSnapshotRemoveParams>("vms-snapshot-remove", params, &vmm::vms_snapshot_remove, who);
  }
  // The request through the router and its route row, as the road hands it over, by an
  // unrestricted caller; its open journal row first.
  static nivaro_test::Routed routed(const ndd::jsonrpc::JsonRpcRequest& request) {
    journal_row(request.id.to_string(), request.method);
    return nivaro_test::route_as(request, nivaro_test::global_grants(),
                                 {.services = services(), .stores = stores(), .reply_to = client().queue()});
  }
  // The one command the storage agent got for the request.
  static json command_of(const std::string& rpc_id) {
    const auto sent = commands(*storage_agent_of(kNode), rpc_id);
    // Zero commands and duplicates both end as a null value, which no expected command equals, so
    // the comparison in the test fails in either case.
    if (sent.size() != 1) return nullptr;
    EXPECT_EQ(sent[0].routing_key, "storage-queue-57");
    EXPECT_EQ(sent[0].header("rpc_id"), rpc_id);
    // The agent is told to answer the dispatcher's reply queue, not the client. The client's own
    // queue is kept in the job record until the reply is settled.
    EXPECT_EQ(sent[0].properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
    return sent[0].json;
  }
  // Takes the reply by value because it completes the envelope: a case table gives just the
  // "result" or "error" member. A failed ASSERT here leaves this helper only; the test that called
  // it goes on.
  static void agent_answers(const std::string& rpc_id, const std::string& method, json reply) {
    reply["id"] = rpc_id;
    reply["jsonrpc"] = "2.0";
    reply["method"] = method;
    ASSERT_TRUE(deliver(rpc_id, reply));
  }
  // The one answer the client got, without its "id", "jsonrpc" and "method".
  static json answer_of(const std::string& rpc_id) {
    const auto answers = client_replies(rpc_id);
    // As in command_of, a missing answer and a second one both become null, so comparing with the
    // expected answer also proves that the client was answered exactly once.
    if (answers.size() != 1) return nullptr;
    json a = answers[0];
    // The id is checked before it is erased, because afterwards the tests compare the remaining
    // body alone.
    EXPECT_EQ(a["id"], rpc_id);
    a.erase("id");
    a.erase("jsonrpc");
    a.erase("method");
    return a;
  }
  // The end state shared by success, an agent's error, a time-out and a failed publish: no job
  // record, no pending VM record and no lock. If one of them stayed behind, later requests for the
  // VM would be affected.
  static void expect_finished(const std::string& rpc_id, std::int32_t vm) {
    EXPECT_FALSE(job(rpc_id));
    EXPECT_FALSE(vi(rpc_id));
    EXPECT_FALSE(locked(vm));
  }
};

// ---- vms-snapshot -----------------------------------------------------------------------------------

TEST_F(VmSnapshots, ASnapshotIsTakenByThePoolsStorageAgentAndRegisteredFromItsReply) {
  // A running VM may be snapshotted, which the flow logs as a HOT snapshot; a rollback of a
  // running VM is refused.
  const std::int32_t vm = make_vm({.status_id = 3});
  // Has to exist before the call, since both lines looked for below are logged while the method
  // runs.
  ScopedCapture capture(Level::Info);
  auto called = snapshot({{"vm_id", vm}, {"snapshot_name", "daily_1"}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // The method returns before the snapshot exists. This result only says that the command was
  // handed on; the client's real answer is made from the agent's reply.
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  EXPECT_EQ(capture.with_message(fmt::format("vms-snapshot: HOT snapshot vm_id={} status_id=3", vm)).size(), 1u);
  EXPECT_EQ(capture
                .with_message(fmt::format("vms-snapshot: rpc_id={} vm_id={} snapshot_name=daily_1 → relayed to node_id=57",
                                          rpc_id, vm))
                .size(),
            1u);

  // The command, without the "/pools/" of the root dataset's name.
  EXPECT_EQ(command_of(rpc_id),
            (json{{"id", rpc_id},
                  {"jsonrpc", "2.0"},
                  {"method", "vms-snapshot"},
                  {"params",
                   {{"id", vm},
                    {"root_dataset", std::to_string(root_of(vm))},
                    {"root_dataset_name", fmt::format("z57/.vm_V4/{:09}", vm)},
                    {"snapshot_name", "daily_1"}}}}));
  // The record that bridges the gap between the command and the reply. It keeps the client's own
  // parameters, with the short snapshot name, next to the pool, whose guid is held as text.
  const auto pending_vi = vi(rpc_id);
  ASSERT_TRUE(pending_vi);
  EXPECT_EQ(pending_vi->method, "vms-snapshot");
  EXPECT_EQ(pending_vi->vm_id, vm);
  EXPECT_EQ(pending_vi->params, (json{{"snapshot_name", "daily_1"}, {"vm_id", vm}}));
  EXPECT_EQ(pending_vi->pool_guid, "5700");
  EXPECT_EQ(pending_vi->pool_name, "z57");
  // The job remembers where the client is to be answered and that this request took the VM's lock,
  // which is checked on the row itself just below.
  const auto pending_job = job(rpc_id);
  ASSERT_TRUE(pending_job);
  EXPECT_EQ(pending_job->reply_to, client().queue());
  EXPECT_TRUE(pending_job->vm_locked);
  EXPECT_TRUE(locked(vm));
  // Checked before the agent answers, since afterwards an early answer couldn't be told from the
  // proper one.
  EXPECT_TRUE(no_client_reply(rpc_id));

  const std::string full = fmt::format("z57/.vm_V4/{:09}@daily_1", vm);
  // The agent reports the full dataset name. The database keeps it whole, while the client gets
  // just the part after the '@': "z57/.vm_V4/000005701@daily_1" becomes "daily_1".
  agent_answers(rpc_id, "vms-snapshot",
                {{"result", {{"code", 1}, {"data", {{"guid", "577001"}, {"name", full}, {"time", 1700000000}}}}}});
  EXPECT_EQ(answer_of(rpc_id),
            (json{{"result", {{"code", 1}, {"data", {{"guid", "577001"}, {"name", "daily_1"}, {"time", 1700000000}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  // Type 2 marks a snapshot, and the size is 0 because the reply carries none. The reported time
  // isn't in this row; it becomes the crtime of the assignment checked next.
  EXPECT_EQ(dataset(577001), full + " 2 5700 0");
  EXPECT_EQ(snapshots_of(vm), "577001@1700000000");
  expect_finished(rpc_id, vm);
}

// "Nothing to register" differs from "couldn't register". A reply with code 1 but no data goes
// through unchanged, whereas data without a usable guid, or with one that belongs to another VM,
// turns the agent's success into the error -16070 for the client and the journal alike.
TEST_F(VmSnapshots, EverySnapshotReplyIsAnsweredOnceAndNeverTakesOverAnotherVmsDataset) {
  const std::int32_t other = make_vm();
  add_snapshot(other, 578001, "theirs", 1700000000);
  // What the client gets when the storage has the snapshot but the database can't take it in.
  const json unregistered = {
      {"error", {{"code", -16070}, {"message", "Failure mesh (snapshot has been created while unable to register it)"}}}};
  const struct Case {
    const char* name;
    json reply;                  // the agent's; "{own}" in a guid: a snapshot the VM has already
    json answer;                 // null: the reply as it came
    const char* process_result;
    const char* registered;      // the VM's snapshots afterwards
    // 0 skips the before-and-after comparison. The cases that name another VM's row set it to that
    // row's guid.
    std::int64_t untouched = 0;  // a dataset row that must stay as it was
  } cases[] = {
      {"an agent's error", {{"error", {{"code", -3601}, {"message", "zfs busy"}}}}, nullptr, "-3601", ""},
      {"no result data", {{"result", {{"code", 1}}}}, nullptr, "1", ""},
      {"the guid as a number",
       {{"result", {{"code", 1}, {"data", {{"guid", 578101}, {"name", "a@b@c"}, {"time", "1700000100"}}}}}},
       {{"result", {{"code", 1}, {"data", {{"guid", 578101}, {"name", "b@c"}, {"time", "1700000100"}}}}}}, "1",
       "578101@1700000100"},
      {"no guid", {{"result", {{"code", 1}, {"data", {{"name", "x@y"}}}}}}, unregistered, "-16070", ""},
      {"another VM's snapshot",
       {{"result", {{"code", 1}, {"data", {{"guid", "578001"}, {"name", "mine@s"}, {"time", 1700000200}}}}}},
       unregistered, "-16070", "", 578001},
      {"another VM's disk",
       {{"result", {{"code", 1}, {"data", {{"guid", std::to_string(disk_of(other))}, {"name", "mine@s"}}}}}},
       unregistered, "-16070", "", disk_of(other)},
      {"another VM's root dataset",
       {{"result", {{"code", 1}, {"data", {{"guid", std::to_string(root_of(other))}, {"name", "mine@s"}}}}}},
       unregistered, "-16070", "", root_of(other)},
  };
  // A fresh VM per case keeps one case's registration out of the next one's list. The case with
  // the guid as a number also sends the time as text: both are accepted, and the client gets them
  // back in the form they came in. Its name "a@b@c" becomes "b@c", as the cut is made at the first
  // '@'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    // Read before the request is made, so that the comparison below covers name, type, pool and
    // size of the other VM's row.
    const std::string before = c.untouched ? dataset(c.untouched) : "";
    auto called = snapshot({{"vm_id", vm}, {"snapshot_name", "s"}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    agent_answers(called.rpc_id, "vms-snapshot", c.reply);
    // For an agent's error and for a reply without data there is nothing to rewrite, so the client
    // is expected to see the reply itself.
    json expected = c.answer.is_null() ? c.reply : c.answer;
    EXPECT_EQ(answer_of(called.rpc_id), expected);
    EXPECT_EQ(journal(called.rpc_id, "process_result"), c.process_result);
    EXPECT_EQ(snapshots_of(vm), c.registered);
    if (c.untouched) EXPECT_EQ(dataset(c.untouched), before);
    expect_finished(called.rpc_id, vm);
  }
  // Checked after all the cases, so that damage done by any one of them shows: the other VM still
  // has its one snapshot, and its disk is still assigned to it.
  EXPECT_EQ(snapshots_of(other), "578001@1700000000");
  EXPECT_EQ(scalar(fmt::format("SELECT machine_id FROM vm.disk_assignment WHERE disk_guid = {}", disk_of(other))),
            std::to_string(other));
}

// A guid that already names a row other than a snapshot of this VM (its own root dataset or disk,
// a dataset no VM holds) is never renamed into one: the reply is the failure mesh.
TEST_F(VmSnapshots, AReplyNamingARowThatIsNoSnapshotOfTheVmRegistersNothing) {
  // Two rows without a VM: an ordinary dataset of type 1 and a true snapshot of type 2 that no
  // assignment ties to a machine. The second shows that the type alone isn't enough; the row has
  // to be assigned to this VM.
  exec("INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES (579990, 'z57/tenant-11', 5700, 1, 0), "
       "(579991, 'z57/backups/b@daily', 5700, 2, 0)");
  const struct Case {
    const char* name;
    // A function and not a value, because the VM's id, and with it the guids of its root and disk,
    // is known only once the loop has made the VM.
    std::int64_t (*guid)(std::int32_t vm);
  } cases[] = {
      {"its own root dataset", [](std::int32_t vm) -> std::int64_t { return root_of(vm); }},
      {"its own disk", [](std::int32_t vm) -> std::int64_t { return disk_of(vm); }},
      {"a tenant's dataset", [](std::int32_t) -> std::int64_t { return 579990; }},
      {"a snapshot no VM has", [](std::int32_t) -> std::int64_t { return 579991; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::int64_t guid = c.guid(vm);
    const std::string before = dataset(guid);
    auto called = snapshot({{"vm_id", vm}, {"snapshot_name", "s"}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // The name in the reply differs from that of each existing row, so an unwanted update would
    // change the string compared below.
    agent_answers(called.rpc_id, "vms-snapshot",
                  {{"result", {{"code", 1}, {"data", {{"guid", std::to_string(guid)}, {"name", "z57/x@s"}, {"time", 1}}}}}});
    EXPECT_EQ(answer_of(called.rpc_id),
              (json{{"error",
                     {{"code", -16070},
                      {"message", "Failure mesh (snapshot has been created while unable to register it)"}}}}));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-16070");
    EXPECT_EQ(dataset(guid), before);
    EXPECT_EQ(snapshots_of(vm), "");
    // A refused registration must not leave half of its work either: no assignment and no disk
    // holds for the VM.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.disk_holds WHERE vm_id = {}", vm)), "0");
    expect_finished(called.rpc_id, vm);
  }
}

// A second report of the VM's own snapshot updates its row, as a first one wrote it.
TEST_F(VmSnapshots, AReplyNamingTheVmsOwnSnapshotUpdatesIt) {
  const std::int32_t vm = make_vm();
  add_snapshot(vm, 579001, "old", 1700000000);
  auto called = snapshot({{"vm_id", vm}, {"snapshot_name", "renamed"}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  agent_answers(called.rpc_id, "vms-snapshot",
                {{"result", {{"code", 1}, {"data", {{"guid", "579001"}, {"name", "z57/x@renamed"}, {"time", 1}}}}}});
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "1");
  EXPECT_EQ(dataset(579001), "z57/x@renamed 2 5700 0");
  // The dataset row took the new name, but the creation time stays 1700000000 although the second
  // report says 1: an assignment that already exists isn't dated anew.
  EXPECT_EQ(snapshots_of(vm), "579001@1700000000");
  expect_finished(called.rpc_id, vm);
}

// ---- Refusals of the three relaying methods ---------------------------------------------------------

TEST_F(VmSnapshots, RefusalsChangeNothingAndSendNothing) {
  // One VM for each ground of refusal. Those that should fail at a later check have an "s1",
  // because without it a rollback or a removal would stop at the snapshot lookup and never reach
  // the check meant.
  const std::int32_t plain = make_vm();
  add_snapshot(plain, 579101, "s1", 1700000000);
  const std::int32_t bare = make_vm();  // no snapshot
  const std::int32_t running = make_vm({.status_id = 3});
  add_snapshot(running, 579102, "s1", 1700000000);
  const std::int32_t v3 = make_vm({.hw_version = "3"});
  add_snapshot(v3, 579103, "s1", 1700000000);
  // Its pool 5900 is served by node 57 like z57 and differs in `consuming` being false, so the
  // refusal can't come from a missing agent.
  const std::int32_t dry = make_vm({.pool = "5900"});
  add_snapshot(dry, 579104, "s1", 1700000000);
  const std::int32_t held = make_vm({.locked = true});
  add_snapshot(held, 579105, "s1", 1700000000);
  // Has no snapshot, and still its rollback is refused with -1611 and not with the -4220 that the
  // bare VM gets. This fixes the order: the migration check comes before the snapshot lookup.
  const std::int32_t migrating = make_vm();
  exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
                   "VALUES (gen_random_uuid(), {}, 1, 'running', 'preparing', 0)",
                   migrating));
  const Caller scoped{vdc_grants(kVdc), 571};
  const Caller elsewhere{vdc_grants(12), 572};  // a role on vDC 12 only
  // Grants and uid disagree on purpose. The stored scope of user 571 covers vDC 11, so the VM is
  // found, but the grants cover 12, so the answer is -403. For `elsewhere` both say 12, and the VM
  // looks as if it didn't exist.
  const Caller wrong_scope{vdc_grants(12), 571};  // sees vDC 11, but granted this method on 12 only

  using Call = Called (*)(const json&, const Caller&);
  // The table also pins the order of checks: an unknown snapshot name on the VM whose pool isn't
  // consuming gives -4221, not -4233. It shows too that a new snapshot's name may not hold a dot,
  // while a rollback takes "s2.x" as a valid name and goes on to look it up.
  const struct Case {
    const char* name;
    Call method;
    // By name as an object or by position as an array. Three values for the two parameters of
    // vms-snapshot are refused as invalid.
    json params;
    Caller who;
    // The VM whose lock is watched and whose id fills "{vm}" in the message. Cases with an invalid
    // or unknown vm_id name the plain VM here, so there is still a row to look at.
    std::int32_t vm;
    std::int32_t code;
    const char* message;  // "" when only the code is checked
  } cases[] = {
      {"snapshot: vm_id 0", &snapshot, {{"vm_id", 0}, {"snapshot_name", "s"}}, {}, plain, -32602,
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"snapshot: an empty name", &snapshot, {{"vm_id", plain}, {"snapshot_name", ""}}, {}, plain, -32602,
       "snapshot_name: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}], "
       "Validation error: regex [{\"value\": String(\"\")}]"},
      {"snapshot: a dot", &snapshot, {{"vm_id", plain}, {"snapshot_name", "a.b"}}, {}, plain, -32602,
       "snapshot_name: Validation error: regex [{\"value\": String(\"a.b\")}]"},
      {"snapshot: a trailing line feed", &snapshot, {{"vm_id", plain}, {"snapshot_name", "a\n"}}, {}, plain, -32602,
       ""},
      {"snapshot: three values", &snapshot, json::array({plain, "a", 1}), {}, plain, -32602, ""},
      {"snapshot: migrating", &snapshot, {{"vm_id", migrating}, {"snapshot_name", "s"}}, {}, migrating, -1611,
       "Another migration is already in progress for this VM"},
      {"snapshot: no such VM", &snapshot, {{"vm_id", 5699}, {"snapshot_name", "s"}}, {}, plain, -3620,
       "No VM with ID==5699 in users scope"},
      {"snapshot: outside the caller's vDCs", &snapshot, {{"vm_id", plain}, {"snapshot_name", "s"}}, elsewhere, plain,
       -3620, ""},
      {"snapshot: not granted on its vDC", &snapshot, {{"vm_id", plain}, {"snapshot_name", "s"}}, wrong_scope, plain,
       -403, "Access denied"},
      {"snapshot: hardware version 3", &snapshot, {{"vm_id", v3}, {"snapshot_name", "s"}}, {}, v3, -3622,
       "VM v3 has no snapshots"},
      {"snapshot: pool not consuming", &snapshot, {{"vm_id", dry}, {"snapshot_name", "s"}}, {}, dry, -3625,
       "Pool of VM isn't in consuming state"},
      {"snapshot: locked", &snapshot, {{"vm_id", held}, {"snapshot_name", "s"}}, {}, held, -3630, "VM is locked"},
      {"rollback: a hyphen", &rollback, {{"vm_id", plain}, {"snapshot_name", "s-1"}}, {}, plain, -32602,
       "snapshot_name: Validation error: regex [{\"value\": String(\"s-1\")}]"},
      {"rollback: no snapshot at all", &rollback, {{"vm_id", bare}, {"snapshot_name", "s1"}}, {}, bare, -4220,
       "No VM with ID=={vm} in users scope"},
      {"rollback: outside the caller's vDCs", &rollback, {{"vm_id", plain}, {"snapshot_name", "s1"}}, elsewhere,
       plain, -4220, ""},
      {"rollback: not granted on its vDC", &rollback, {{"vm_id", plain}, {"snapshot_name", "s1"}}, wrong_scope, plain,
       -403, "Access denied"},
      {"rollback: an unknown name", &rollback, {{"vm_id", dry}, {"snapshot_name", "s2.x"}}, {}, dry, -4221,
       "Snapshot s2.x doesn't exist"},
      {"rollback: pool not consuming", &rollback, {{"vm_id", dry}, {"snapshot_name", "s1"}}, {}, dry, -4233, ""},
      {"rollback: hardware version 3", &rollback, {{"vm_id", v3}, {"snapshot_name", "s1"}}, {}, v3, -4224,
       "VM v3 has no snapshots thus can't perform rollback"},
      {"rollback: running", &rollback, {{"vm_id", running}, {"snapshot_name", "s1"}}, {}, running, -4225,
       "In order to perform VM rollback vm id=={vm} must be stopped"},
      {"rollback: locked", &rollback, {{"vm_id", held}, {"snapshot_name", "s1"}}, {}, held, -4230, "VM is locked"},
      {"rollback: migrating", &rollback, {{"vm_id", migrating}, {"snapshot_name", "s1"}}, {}, migrating, -1611, ""},
      {"remove: vm_id -1", &remove, {{"vm_id", -1}, {"snapshot_name", "s1"}}, {}, plain, -32602, ""},
      {"remove: no snapshot at all", &remove, {{"vm_id", bare}, {"snapshot_name", "s1"}}, {}, bare, -4320,
       "No VM with ID=={vm} in users scope"},
      {"remove: not granted on its vDC", &remove, {{"vm_id", plain}, {"snapshot_name", "s1"}}, wrong_scope, plain,
       -403, "Access denied"},
      {"remove: an unknown name", &remove, {{"vm_id", plain}, {"snapshot_name", "nope"}}, {}, plain, -4321,
       "Snapshot nope doesn't exist"},
      {"remove: pool not consuming", &remove, {{"vm_id", dry}, {"snapshot_name", "s1"}}, {}, dry, -4333, ""},
      {"remove: hardware version 3", &remove, {{"vm_id", v3}, {"snapshot_name", "s1"}}, {}, v3, -4324,
       "VM v3 has no snapshots"},
      {"remove: locked", &remove, {{"vm_id", held}, {"snapshot_name", "s1"}}, {}, held, -4330, "VM is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the state before and not with false, since one VM starts out locked: a refused
    // request must not release a lock that somebody else holds.
    const bool was_locked = locked(c.vm);
    auto called = c.method(c.params, c.who);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().to_string();
    if (*c.message) EXPECT_EQ(message_of(called.result.error()), with_vm(c.message, c.vm));
    EXPECT_EQ(locked(c.vm), was_locked);
    // Looked up by this request's id, so commands sent for other requests don't count.
    EXPECT_TRUE(commands(*storage_agent_of(kNode), called.rpc_id).empty());
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// Two requests for one VM at once: exactly one takes the lock and relays, the other is refused.
TEST_F(VmSnapshots, OfTwoRacingRequestsOneRelays) {
  const std::int32_t vm = make_vm();
  Called first, second;
  // `second` is written by this thread alone and read after the join, so the two results need no
  // guarding of their own. Which of the requests wins is left open.
  std::thread other([&] { second = snapshot({{"vm_id", vm}, {"snapshot_name", "b"}}); });
  first = snapshot({{"vm_id", vm}, {"snapshot_name", "a"}});
  other.join();
  // The two outcomes have to differ: both relayed would mean that the lock didn't exclude anybody,
  // both refused that neither got it.
  ASSERT_NE(static_cast<bool>(first.result), static_cast<bool>(second.result));
  const Called& won = first.result ? first : second;
  const Called& lost = first.result ? second : first;
  // The loser gets the same -3630 as for a VM that was locked long before, however close the two
  // requests were.
  EXPECT_EQ(code_of(lost.result.error()), -3630) << lost.result.error().to_string();
  EXPECT_FALSE(command_of(won.rpc_id).is_null());
  EXPECT_TRUE(commands(*storage_agent_of(kNode), lost.rpc_id).empty());
  EXPECT_FALSE(job(lost.rpc_id));
  // The lock is still the winner's; the refusal of the loser must not have released it.
  EXPECT_TRUE(locked(vm));
  // An error is the shortest way to settle the winner: it registers nothing but still frees the VM
  // and clears the records.
  agent_answers(won.rpc_id, "vms-snapshot", {{"error", {{"code", -1}, {"message", "x"}}}});
  expect_finished(won.rpc_id, vm);
}

// A pool served by a node without a storage agent: the publish comes back.
TEST_F(VmSnapshots, ACommandThatCannotBeSentLeavesNoRecordsAndReleasesTheVm) {
  const std::int32_t vm = make_vm({.pool = "5800"});
  // Lets the rollback and the removal get past their snapshot lookup to the publish. The snapshot
  // request uses the same name and gets as far, so a name already in use isn't refused before the
  // command is sent.
  add_snapshot(vm, 579201, "s1", 1700000000);
  using Call = Called (*)(const json&, const Caller&);
  // All three run against the same VM in turn. If one of them left the lock behind, the next would
  // fail with "VM is locked" and not with the AmqpError expected here.
  for (Call method : {Call(&snapshot), Call(&rollback), Call(&remove)}) {
    auto called = method(json{{"vm_id", vm}, {"snapshot_name", "s1"}}, Caller{});
    ASSERT_FALSE(called.result);
    EXPECT_EQ(called.result.error().kind_name(), "AmqpError") << called.result.error().to_string();
    expect_finished(called.rpc_id, vm);
  }
}

// Only the agent of the node the command went to may answer it.
TEST_F(VmSnapshots, AReplyFromAnotherNodesAgentChangesNothing) {
  const std::int32_t vm = make_vm();
  auto called = snapshot({{"vm_id", vm}, {"snapshot_name", "s"}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // One reply body is used for both deliveries, so the sender's identity is the sole difference
  // between being ignored and being accepted.
  const json reply = {{"id", called.rpc_id},
                      {"jsonrpc", "2.0"},
                      {"method", "vms-snapshot"},
                      {"result", {{"code", 1}, {"data", {{"guid", "579701"}, {"name", "z57/x@s"}, {"time", 1700000000}}}}}};
  // "n58" is the seeded hostname of node 58, while the command went to node 57. The delivery
  // itself counts as handled; the reply is just not acted upon.
  ASSERT_TRUE(deliver(called.rpc_id, reply, {.area = &ndd::callbacks::storage::kArea, .user_id = "n58"}));
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  // The records have to outlive the ignored reply, or the right agent's answer below would find no
  // request to settle.
  EXPECT_TRUE(job(called.rpc_id) && vi(called.rpc_id));
  EXPECT_TRUE(locked(vm));
  EXPECT_EQ(snapshots_of(vm), "");

  ASSERT_TRUE(deliver(called.rpc_id, reply, {.area = &ndd::callbacks::storage::kArea, .user_id = "n57"}));
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "1");
  EXPECT_EQ(snapshots_of(vm), "579701@1700000000");
  expect_finished(called.rpc_id, vm);
}

// An agent that never answers: the request's time-out releases the VM and the records, and a
// reply coming after it changes nothing and answers nobody a second time.
TEST_F(VmSnapshots, TheTimeOutReleasesTheVmAndALateReplyChangesNothing) {
  // What the finalizer needs to do its work: the suite's own database pool and request stores, so
  // that its effects show in the same rows and records that the tests read.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
      .stores = stores(),
  };
  // One VM for all three methods, which works only if each time-out releases it before the next
  // request comes.
  const std::int32_t vm = make_vm();
  add_snapshot(vm, 579801, "s1", 1700000000);
  const struct {
    const char* method;
    Called (*call)(const json&, const Caller&);
    // Each of these would leave a mark if it were accepted: the first would add snapshot 579802,
    // the last would delete 579801, and all three carry code 1, which would replace the journal's
    // -9706.
    json late;  // the agent's reply after the time-out
  } cases[] = {
      {"vms-snapshot", &snapshot, {{"result", {{"code", 1}, {"data", {{"guid", "579802"}, {"name", "z57/x@s1"}}}}}}},
      {"vms-rollback", &rollback, {{"result", {{"code", 1}, {"data", {{"snap_guid", "579801"}, {"crtime", 1700000000}}}}}}},
      {"vms-snapshot-remove", &remove, {{"result", {{"code", 1}, {"data", {{"snap_guid", "579801"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto called = c.call(json{{"vm_id", vm}, {"snapshot_name", "s1"}}, Caller{});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // Makes sure there is a lock to release; otherwise the check after the time-out would prove
    // nothing.
    ASSERT_TRUE(locked(vm));
    // The row of a request left without an answer, built by hand. With it the finalizer can be
    // called directly, and the test doesn't have to wait for a real time-out to pass.
    ndd::db::entities::api_request::UnrepliedRequest row{
        .id = *ndd::core::Uuid::parse(called.rpc_id), .method = c.method, .params = std::nullopt, .sync_req = false,
        .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                              ndd::background::FinalizeReason::AgentTimeout));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
    // With the records gone, the late reply below has no pending request to attach itself to.
    expect_finished(called.rpc_id, vm);

    agent_answers(called.rpc_id, c.method, c.late);
    EXPECT_TRUE(no_client_reply(called.rpc_id));
    // The outcome that was recorded first stands; the late success doesn't overwrite it with 1.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
    EXPECT_EQ(snapshots_of(vm), "579801@1700000000");
    EXPECT_FALSE(locked(vm));
  }
}

// ---- vms-rollback -----------------------------------------------------------------------------------

TEST_F(VmSnapshots, ARollbackBringsTheVmBackAndTouchesOnlyItsOwnRows) {
  const std::int32_t vm = make_vm();
  // Bystander whose disk the agent will wrongly name. Its rows are compared before and after.
  const std::int32_t other = make_vm();
  // s1 with the configuration kept at the time; a later s2; a disk added after s1.
  add_snapshot(vm, 579301, "s1", 1700000000);
  // Later than the s1 rolled back to, so it has to disappear with its disk hold.
  add_snapshot(vm, 579302, "s2", 1700000100);
  add_snapshot(vm, 579303, "s1", 1600000000);  // an older s1: the latest one of a name wins
  // The kept configuration has 2 CPUs and 2 GiB against the VM's present 8 and 8. Setting the
  // admin status to 3 while vm.status_map still says 1 shows that "must be stopped" looks at the
  // operational status, and it gives the rollback an admin status to set back to 1.
  exec(fmt::format(R"(
    INSERT INTO vm.snap_cfg_holder (guid, vm_id, port_id, cpus, ram, name, description)
        VALUES (579301, {0}, 0, 2, 2147483648, 'before', 'then');
    INSERT INTO vm.disk_holds (snap_id, vm_id, disk_guid) VALUES (579302, {0}, {1});
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES (579310, 'z57/.vm_V4/{0:09}/disk_2', 5700, 3, 5);
    INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, 579310, 11);
    UPDATE vm.machine SET status = 3 WHERE id = {0};
  )",
                   vm, disk_of(vm)));
  const std::string others_disk = dataset(disk_of(other));

  // Parameters given by position. The pending record checked below holds them under their names,
  // so the rest of the flow sees a single form.
  auto called = rollback(json::array({vm, "s1"}));
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  const std::string& rpc_id = called.rpc_id;
  // Both the creation time and the guid are those of the later s1, 579301. The guid goes out as
  // text and the time as a number; the name is the full one from the dataset row.
  EXPECT_EQ(command_of(rpc_id), (json{{"id", rpc_id},
                                      {"jsonrpc", "2.0"},
                                      {"method", "vms-rollback"},
                                      {"params",
                                       {{"crtime", 1700000000},
                                        {"id", vm},
                                        {"snapshot_guid", "579301"},
                                        {"snapshot_name", fmt::format("z57/.vm_V4/{:09}@s1", vm)}}}}));
  EXPECT_EQ(vi(rpc_id)->params, (json{{"snapshot_name", "s1"}, {"vm_id", vm}}));
  EXPECT_TRUE(locked(vm));

  // The agent names the other VM's disk among the sizes and the drops: it is neither resized nor deleted.
  const std::string others = std::to_string(disk_of(other));
  // Starts at Debug level so that the line about the skipped volume is caught whatever level it is
  // logged at.
  ScopedCapture capture(Level::Debug);
  // Here the guid comes as a number and the time as text, the other way round from the command,
  // and both have to be understood. The sizes and the drops are objects keyed by disk guid.
  agent_answers(rpc_id, "vms-rollback",
                {{"result",
                  {{"code", 1},
                   {"data",
                    {{"snap_guid", 579301},
                     {"crtime", "1700000000"},
                     {"orig_vol_sizes", {{std::to_string(disk_of(vm)), 2048}, {others, 1}}},
                     {"drops", {{"579310", "disk_2"}, {others, "disk_1"}}},
                     {"item", {{"name", "x"}}},
                     {"message", "rolled back"}}}}}});
  // The client gets the message alone; guid, time, sizes, drops and item are for the dispatcher's
  // own use.
  EXPECT_EQ(answer_of(rpc_id), (json{{"result", {{"code", 1}, {"data", {{"message", "rolled back"}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  // The configuration and the admin status, both written.
  EXPECT_EQ(scalar(fmt::format("SELECT cpu_count || ' ' || memory_count || ' ' || name || ' ' || description || ' ' || "
                               "status || ' ' || (modified > '2023-11-15') FROM vm.machine WHERE id = {}",
                               vm)),
            "2 2147483648 before then 1 true");
  // Resized from 1024 to the 2048 that the agent reported for the time of the snapshot.
  EXPECT_EQ(dataset(disk_of(vm)), fmt::format("z57/.vm_V4/{:09}/disk_1 3 5700 2048", vm));
  EXPECT_EQ(dataset(579310), "");
  // s2 goes because it is later than the time rolled back to, although the reply doesn't name it.
  EXPECT_EQ(dataset(579302), "");
  // Purging goes by time and not by name: the older s1 of 1600000000 stays, and so does the
  // snapshot rolled back to.
  EXPECT_EQ(snapshots_of(vm), "579303@1600000000 579301@1700000000");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.disk_holds WHERE vm_id = {}", vm)), "0");
  EXPECT_EQ(dataset(disk_of(other)), others_disk);
  EXPECT_EQ(scalar(fmt::format("SELECT machine_id FROM vm.disk_assignment WHERE disk_guid = {}", others)),
            std::to_string(other));
  expect_finished(rpc_id, vm);
  // "disk_1" is the value that the drops give for the foreign guid. Exactly one such line is
  // expected, although the guid is also named among the sizes.
  EXPECT_EQ(capture.with_message(fmt::format("Skipping volume disk_1 ({}): no disk of VM {}", others, vm)).size(), 1u);
}

TEST_F(VmSnapshots, ARollbackTheAgentRefusedChangesNothingButTheLock) {
  const std::int32_t vm = make_vm();
  add_snapshot(vm, 579401, "s1", 1700000000);
  // Would be purged by a rollback that succeeded, so its survival shows that nothing was done
  // after the error.
  add_snapshot(vm, 579402, "s2", 1700000100);
  auto called = rollback({{"vm_id", vm}, {"snapshot_name", "s1"}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  ScopedCapture capture(Level::Error);
  const json reply = {{"error", {{"code", -4201}, {"message", "dataset busy"}}}};
  agent_answers(called.rpc_id, "vms-rollback", reply);
  EXPECT_EQ(answer_of(called.rpc_id), reply);
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-4201");
  EXPECT_EQ(capture.with_message("VM rollback failure: dataset busy").size(), 1u);
  EXPECT_EQ(snapshots_of(vm), "579401@1700000000 579402@1700000100");
  // Still the values from make_vm. Together with the two snapshots this shows that an agent's
  // error settles the request without restoring anything.
  EXPECT_EQ(scalar(fmt::format("SELECT cpu_count || ' ' || name FROM vm.machine WHERE id = {}", vm)),
            fmt::format("8 vm{}", vm));
  expect_finished(called.rpc_id, vm);
}

// A rollback reply missing one of its members does what the others still allow.
TEST_F(VmSnapshots, ARollbackReplyWithoutItsGuidOrTimeDoesWhatTheRestAllows) {
  // Two halves of the work depend on different members. The guid finds the kept configuration; the
  // time decides what is later and has to go. Without the time neither s2 nor the added disk is
  // removed, even though the reply lists the disk under "drops".
  const struct Case {
    const char* name;
    json data;             // "{disk}": the VM's disk; "{drop}": a disk added after s1
    const char* config;    // cpu_count and admin status afterwards
    const char* snapshots;
    bool dropped;          // the added disk is gone
    const char* error;     // an ERROR line of the flow, "" for none
  } cases[] = {
      {"no crtime: restored, nothing purged",
       {{"snap_guid", "{s1}"}, {"drops", {{"{drop}", "disk_2"}}}, {"orig_vol_sizes", {{"{disk}", 4096}}}}, "2 1",
       "{s1}@1700000000 {s2}@1700000100", false, ""},
      {"no snap_guid: purged, the configuration kept",
       {{"crtime", 1700000000}, {"drops", {{"{drop}", "disk_2"}}}}, "8 3", "{s1}@1700000000", true,
       "STOR_REPLY_ROLLBACK: vm_restore_cfg_from_snapshot failed: no snapshot guid in the reply"},
  };
  // Each case takes three guids: 579901 to 579903, then 579904 to 579906. A third case would go on
  // from there and has to stay below 579950, which another test uses.
  std::int64_t guid = 579900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::int64_t s1 = ++guid, s2 = ++guid, drop = ++guid;
    add_snapshot(vm, s1, "s1", 1700000000);
    add_snapshot(vm, s2, "s2", 1700000100);
    // CPU count and admin status tell whether the restore took place: "2 1" when it did, "8 3"
    // when the VM was left as it stood.
    exec(fmt::format(R"(
      INSERT INTO vm.snap_cfg_holder (guid, vm_id, port_id, cpus, ram, name, description)
          VALUES ({1}, {0}, 0, 2, 2147483648, 'before', 'then');
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({2}, 'z57/added', 5700, 3, 5);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {2}, 11);
      UPDATE vm.machine SET status = 3 WHERE id = {0};
    )",
                     vm, s1, drop));
    // Works on the text of the JSON, since placeholders also occur as object keys. The quotes
    // around them stay, so the guids arrive as strings. Searching again from the start ends,
    // because the digits put in contain no placeholder.
    const auto filled = [&](std::string text) {
      for (const auto& [key, value] : {std::pair<std::string, std::int64_t>{"{s1}", s1}, {"{s2}", s2},
                                       {"{drop}", drop}, {"{disk}", disk_of(vm)}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(),
                                                                                                  std::to_string(value));
      return text;
    };
    auto called = rollback({{"vm_id", vm}, {"snapshot_name", "s1"}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    ScopedCapture capture(Level::Error);
    agent_answers(called.rpc_id, "vms-rollback", {{"result", {{"code", 1}, {"data", json::parse(filled(c.data.dump()))}}}});
    // The reply has no message, and nothing else is passed on, so the client's data is an empty
    // object and not a missing one.
    EXPECT_EQ(answer_of(called.rpc_id), (json{{"result", {{"code", 1}, {"data", json::object()}}}}));
    EXPECT_EQ(scalar(fmt::format("SELECT cpu_count || ' ' || status FROM vm.machine WHERE id = {}", vm)), c.config);
    EXPECT_EQ(snapshots_of(vm), filled(c.snapshots));
    EXPECT_EQ(dataset(drop).empty(), c.dropped);
    if (*c.error) EXPECT_EQ(capture.with_message(c.error).size(), 1u);
    expect_finished(called.rpc_id, vm);
  }
}

// ---- vms-snapshot-remove ----------------------------------------------------------------------------

TEST_F(VmSnapshots, ARemovalIsAnsweredAsTheAgentSaysAndDeletesOnlyWhatWentOnStorage) {
  // The answer made up for -4453 and -4450. The snapshot is already absent from the storage, which
  // is what the client asked for, so the agent's error becomes a success and the journal gets 1.
  const json removed = {{"result", {{"code", 1}, {"data", {{"message", "Snapshot has been removed"}}}}}};
  const struct Case {
    const char* name;
    json reply;  // "{guid}": the snapshot's guid
    json answer;  // null: the reply as it came
    const char* process_result;
    // False just for the error that leaves the snapshot on the storage: the rows have to stay
    // then, or the database would lose sight of something that still exists.
    bool records_gone;
  } cases[] = {
      {"removed", {{"result", {{"code", 1}, {"data", {{"snap_guid", "{guid}"}, {"message", "done"}}}}}},
       {{"result", {{"code", 1}, {"data", {{"message", "done"}}}}}}, "1", true},
      {"already gone (-4453)", {{"error", {{"code", -4453}, {"message", "no such snapshot"}}}}, removed, "1", true},
      {"no dataset (-4450)", {{"error", {{"code", -4450}, {"message", "no dataset"}}}}, removed, "1", true},
      {"another error", {{"error", {{"code", -4401}, {"message", "busy"}}}}, nullptr, "-4401", false},
  };
  std::int64_t guid = 579500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm({.status_id = 3});  // a running VM's snapshot goes too
    ++guid;
    // The name has a dot, which vms-snapshot wouldn't accept for a new snapshot. Removal has to
    // take such names, or existing snapshots could not be removed.
    add_snapshot(vm, guid, "weekly.1", 1700000000);
    auto called = remove({{"vm_id", vm}, {"snapshot_name", "weekly.1"}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // Names the snapshot by guid and by full dataset name. Unlike the rollback command it carries
    // no creation time.
    EXPECT_EQ(command_of(called.rpc_id)["params"],
              (json{{"id", vm},
                    {"snapshot_guid", std::to_string(guid)},
                    {"snapshot_name", fmt::format("z57/.vm_V4/{:09}@weekly.1", vm)}}));
    // The guid is added to the client's parameters here. The replies with -4453 and -4450 name no
    // snapshot, so this record is what tells which rows to delete.
    EXPECT_EQ(vi(called.rpc_id)->params,
              (json{{"guid", std::to_string(guid)}, {"snapshot_name", "weekly.1"}, {"vm_id", vm}}));
    std::string text = c.reply.dump();
    // 6 is the length of "{guid}". The error replies have no placeholder and stay as they are.
    if (auto at = text.find("{guid}"); at != std::string::npos) text.replace(at, 6, std::to_string(guid));
    const json reply = json::parse(text);
    agent_answers(called.rpc_id, "vms-snapshot-remove", reply);
    EXPECT_EQ(answer_of(called.rpc_id), c.answer.is_null() ? reply : c.answer);
    EXPECT_EQ(journal(called.rpc_id, "process_result"), c.process_result);
    EXPECT_EQ(snapshots_of(vm), c.records_gone ? "" : fmt::format("{}@1700000000", guid));
    // The dataset row has to go together with the assignment, or stay together with it.
    EXPECT_EQ(dataset(guid).empty(), c.records_gone);
    expect_finished(called.rpc_id, vm);
  }
}

// A removal deletes only the snapshot its request named, and only while it is this VM's: another
// VM's snapshot and its disk holds stay, whatever the reply or the records name.
TEST_F(VmSnapshots, ARemovalNeverDeletesAnotherVmsSnapshot) {
  const std::int32_t other = make_vm();
  add_snapshot(other, 579971, "theirs", 1700000000);
  // A disk hold that depends on the other VM's snapshot, to show that the rows hanging on it
  // survive as well.
  exec(fmt::format("INSERT INTO vm.disk_holds (snap_id, vm_id, disk_guid) VALUES (579971, {0}, {1})", other,
                   disk_of(other)));
  const json naming_theirs = {{"result", {{"code", 1}, {"data", {{"snap_guid", "579971"}, {"message", "done"}}}}}};
  const struct Case {
    const char* name;
    json reply;
    // When set, the stored record and the reply no longer contradict each other, so comparing them
    // can't stop the deletion. What remains is the check that the snapshot belongs to the VM of
    // the request.
    bool records_name_theirs;  // the request's records name the other VM's snapshot
    const char* line;          // the ERROR line, "" for none
  } cases[] = {
      {"a reply naming another snapshot than the request", naming_theirs, false,
       "STOR_REPLY_SNAPSHOT_REMOVE: semifailure — snapshot removed on storage but DB cleanup failed: Custom Error: the "
       "reply names snapshot guid 579971, the request {mine}"},
      {"records naming it, the agent agreeing", naming_theirs, true, ""},
      {"records naming it, the agent no longer having it (-4453)", {{"error", {{"code", -4453}, {"message", "gone"}}}},
       true, ""},
  };
  // Incremented before use, so the cases take 579973 to 579975 and keep clear of the other VM's
  // 579971.
  std::int64_t mine = 579972;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    ++mine;
    add_snapshot(vm, mine, "mine", 1700000000);
    auto called = remove({{"vm_id", vm}, {"snapshot_name", "mine"}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // Rewrites the stored record between the request and the reply. It has to happen before
    // agent_answers, because the record is gone once the reply is settled.
    if (c.records_name_theirs) {
      auto record = vi(called.rpc_id);
      ASSERT_TRUE(record);
      (*record->params)["guid"] = "579971";
      store_vi(*record);
    }
    ScopedCapture capture(Level::Error);
    agent_answers(called.rpc_id, "vms-snapshot-remove", c.reply);
    // Whatever is deleted or not, the client is answered once.
    EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
    if (*c.line) {
      std::string line = c.line;
      // The line tells both guids, the reply's and the request's; the latter is known only once
      // the VM's snapshot has been made. The replacement relies on the placeholder being there,
      // which holds for the one case with a line.
      line.replace(line.find("{mine}"), 6, std::to_string(mine));
      EXPECT_EQ(capture.with_message(line).size(), 1u);
      EXPECT_EQ(answer_of(called.rpc_id), (json{{"result", {{"code", 1}, {"data", {{"message", "done"}}}}}}));
    }
    // The VM's own snapshot stays too: when reply and request disagree, or the record names a
    // foreign guid, the flow doesn't fall back to deleting the one that was first asked for.
    EXPECT_EQ(snapshots_of(vm), fmt::format("{}@1700000000", mine));
    EXPECT_EQ(snapshots_of(other), "579971@1700000000");
    EXPECT_EQ(dataset(579971), fmt::format("z57/.vm_V4/{:09}@theirs 2 5700 0", other));
    EXPECT_EQ(scalar("SELECT count(*) FROM vm.disk_holds WHERE snap_id = 579971"), "1");
    expect_finished(called.rpc_id, vm);
  }
}

// The snapshot is gone on storage but the database refuses to forget it: the client still learns
// it is removed, and the line says what is left.
TEST_F(VmSnapshots, ARemovalTheDatabaseRefusesIsStillAnsweredAsARemoval) {
  const std::int32_t vm = make_vm();
  add_snapshot(vm, 579950, "pinned", 1700000000);
  // The trigger stays in the suite's database after this test, hence the WHEN clause: it refuses
  // guid 579950 alone and leaves other deletions as they are.
  exec(R"(
    CREATE FUNCTION vm.refuse_snapshot_delete() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'snapshot is pinned'; END $$;
    CREATE TRIGGER refuse_snapshot_delete BEFORE DELETE ON vm.snapshot_assignment FOR EACH ROW
      WHEN (OLD.guid = 579950) EXECUTE FUNCTION vm.refuse_snapshot_delete();
  )");
  auto called = remove({{"vm_id", vm}, {"snapshot_name", "pinned"}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  ScopedCapture capture(Level::Error);
  agent_answers(called.rpc_id, "vms-snapshot-remove", {{"result", {{"code", 1}, {"data", {{"snap_guid", 579950}}}}}});
  // Still a success for the client, because the storage has already dropped the snapshot. The data
  // is empty as the agent sent no message.
  EXPECT_EQ(answer_of(called.rpc_id), (json{{"result", {{"code", 1}, {"data", json::object()}}}}));
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "1");
  // The assignment is what stays behind: the database still lists a snapshot that the storage no
  // longer has.
  EXPECT_EQ(snapshots_of(vm), "579950@1700000000");
  bool logged = false;
  // The line is matched by its beginning and by the trigger's own text, since the wording in
  // between comes from the database error. The target is compared as well, to tie the line to the
  // reply flow.
  for (const auto& e : capture.events())
    logged = logged || (e.target == kFlowTarget &&
                        e.message.starts_with("STOR_REPLY_SNAPSHOT_REMOVE: semifailure — snapshot removed on storage "
                                              "but DB cleanup failed: ") &&
                        e.message.find("snapshot is pinned") != std::string::npos);
  EXPECT_TRUE(logged);
  // A failed cleanup must not keep the VM: the lock and the records go even though the rows could
  // not be deleted.
  expect_finished(called.rpc_id, vm);
}

// ---- Through the router -----------------------------------------------------------------------------

// Each method by its name through the router and its route row: a relaying one sends its command
// and leaves the client's answer to the agent's reply, a list answers at once.
TEST_F(VmSnapshots, EachMethodIsReachedThroughItsRouteRow) {
  enum class Answer { Relayed, VmList, AllList };
  const struct Case {
    const char* method;
    // A function because the VM is made inside the loop. "snapshot-list" takes no parameters, so
    // it sends null.
    json (*params)(std::int32_t vm);
    Answer answer;
  } cases[] = {
      {"vms-snapshot", [](std::int32_t vm) { return json{{"vm_id", vm}, {"snapshot_name", "s2"}}; }, Answer::Relayed},
      {"vms-rollback", [](std::int32_t vm) { return json{{"vm_id", vm}, {"snapshot_name", "s1"}}; }, Answer::Relayed},
      {"vms-snapshot-remove", [](std::int32_t vm) { return json{{"vm_id", vm}, {"snapshot_name", "s1"}}; },
       Answer::Relayed},
      {"vm-snapshot-list", [](std::int32_t vm) { return json{{"vm_id", vm}}; }, Answer::VmList},
      {"snapshot-list", [](std::int32_t) { return json(nullptr); }, Answer::AllList},
  };
  std::int64_t guid = 579980;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::int32_t vm = make_vm();
    add_snapshot(vm, ++guid, "s1", 1700000000);
    // A list entry as both lists give it: the guid as text, the name cut down to the part after
    // the '@', and time and size as numbers.
    const json s1 = {{"creation_time", 1700000000}, {"guid", std::to_string(guid)}, {"name", "s1"}, {"size", 0}};
    const auto& request = nivaro_test::kept_request(c.method, c.params(vm));
    const std::string rpc_id = request.id.to_string();
    const auto out = routed(request);
    ASSERT_TRUE(out) << out.error().to_string();
    // A relayed request has a result at this point too, code 1 with the message "relayed";
    // `relayed` is what tells it apart from a finished one.
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->result->at("code"), 1);
    const json& data = out->result->at("data");
    EXPECT_EQ(out->relayed, c.answer == Answer::Relayed);
    switch (c.answer) {
      case Answer::VmList:
        EXPECT_EQ(data, json::array({s1}));
        break;
      case Answer::AllList:
        // Looks at this VM's entry only, since the list spans VMs and may hold those of other
        // cases and tests. It is keyed by VM id and then by snapshot guid.
        EXPECT_EQ(data[std::to_string(vm)], (json{{std::to_string(guid), s1}}));
        break;
      case Answer::Relayed:
        EXPECT_EQ(data, (json{{"message", "relayed"}}));
        EXPECT_EQ(command_of(rpc_id).value("method", ""), c.method);
        EXPECT_TRUE(no_client_reply(rpc_id));
        // Refusing the command settles it without touching the snapshots, and the one answer then
        // shows that the client's reply queue got through the router.
        agent_answers(rpc_id, c.method, {{"error", {{"code", -1}, {"message", "no"}}}});
        EXPECT_EQ(answer_of(rpc_id), (json{{"error", {{"code", -1}, {"message", "no"}}}}));
        expect_finished(rpc_id, vm);
        break;
    }
  }
}

// ---- The lists --------------------------------------------------------------------------------------

TEST_F(VmSnapshots, TheListsShowWhatTheCallerMaySee) {
  const std::int32_t vm = make_vm();
  // Added before the older "a", so the order expected below comes from the creation time and not
  // from the order of insertion. The NULL size has to be listed as null, not as 0.
  add_snapshot(vm, 579602, "b", 1700000200, "NULL");
  add_snapshot(vm, 579601, "a", 1700000100, "4096");
  // Taken in 2040: a time past 2038 is read whole by every list.
  add_snapshot(vm, 579603, "", 2208988800, "1", "plain");
  const std::int32_t unmapped = make_vm({.in_status_map = false});
  // The name has two '@' signs. The list cuts at the first one, so "x@y@z" is shown as "y@z".
  add_snapshot(unmapped, 579604, "c", 1700000000, "7", "x@y@z");
  const std::int32_t foreign = make_vm({.vdc = 12});
  add_snapshot(foreign, 579605, "d", 1700000000);
  const json a = {{"creation_time", 1700000100}, {"guid", "579601"}, {"name", "a"}, {"size", 4096}};
  const json b = {{"creation_time", 1700000200}, {"guid", "579602"}, {"name", "b"}, {"size", nullptr}};
  // A dataset name without an '@' has nothing to cut and is shown whole.
  const json p = {{"creation_time", 2208988800}, {"guid", "579603"}, {"name", "plain"}, {"size", 1}};
  const json y = {{"creation_time", 1700000000}, {"guid", "579604"}, {"name", "y@z"}, {"size", 7}};
  const Caller scoped{vdc_grants(kVdc), 571};

  // On a refusal it gives the error's text as a JSON string, so a failed comparison prints the
  // reason.
  const auto listed = [](const Called& called) -> json {
    if (!called.result) return called.result.error().to_string();
    return ndd::frame::MethodValue(*called.result).data();
  };
  const auto vm_list = [](const json& params, const Caller& who = {}) {
    return call<vmm::VmSnapshotListParams>("vm-snapshot-list", params, &vmm::vm_snapshot_list, who);
  };
  EXPECT_EQ(listed(vm_list({{"vm_id", vm}})), json::array({a, b, p}));
  // An "objective" of null means the same as leaving it out: an array ordered by creation time.
  // With false the same entries come as an object keyed by guid.
  EXPECT_EQ(listed(vm_list({{"vm_id", vm}, {"objective", nullptr}})), json::array({a, b, p}));
  EXPECT_EQ(listed(vm_list({{"vm_id", vm}, {"objective", false}})),
            (json{{"579601", a}, {"579602", b}, {"579603", p}}));
  EXPECT_EQ(listed(vm_list({{"vm_id", unmapped}})), json::array({y}));
  EXPECT_EQ(listed(vm_list({{"vm_id", vm}}, scoped)), json::array({a, b, p}));
  // The VM is in the caller's own vDC; what hides it is the missing status_map row, as the
  // unrestricted call above does show it.
  EXPECT_EQ(listed(vm_list({{"vm_id", unmapped}}, scoped)), json::array());
  // 0 counts as false, so even an empty answer keeps the object form. The VM of vDC 12 gives an
  // empty list and not an error, like the unknown VM on the next line.
  EXPECT_EQ(listed(vm_list({{"vm_id", foreign}, {"objective", 0}}, scoped)), json::object());
  EXPECT_EQ(listed(vm_list({{"vm_id", 5699}})), json::array());
  auto refused = vm_list({{"vm_id", 0}});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(code_of(refused.result.error()), -32602);

  const auto all = [](const json& params, const Caller& who = {}) {
    return call<ndd::methods::misc::SnapshotListParams>("snapshot-list", params, &ndd::methods::misc::snapshot_list,
                                                        who);
  };
  // Compared by key and not as a whole, because snapshots made by other tests are in the list too.
  const json everything = listed(all(nullptr));
  EXPECT_EQ(everything[std::to_string(vm)], (json{{"579601", a}, {"579602", b}, {"579603", p}}));
  EXPECT_EQ(everything[std::to_string(unmapped)], (json{{"579604", y}}));
  EXPECT_TRUE(everything.contains(std::to_string(foreign)));
  // A scoped caller: only the mapped VMs of its vDCs.
  const json mine = listed(all(json{{"any", 1}}, scoped));
  EXPECT_EQ(mine[std::to_string(vm)], (json{{"579601", a}, {"579602", b}, {"579603", p}}));
  EXPECT_FALSE(mine.contains(std::to_string(unmapped)));
  EXPECT_FALSE(mine.contains(std::to_string(foreign)));
  // An object with a member the method doesn't know was accepted above, whereas an array with a
  // value in it is refused as invalid.
  refused = all(json::array({1}));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(code_of(refused.result.error()), -32602);
}

}  // namespace
}  // namespace vm_snapshots_test
