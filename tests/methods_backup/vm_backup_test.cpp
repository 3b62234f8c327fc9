// A VM's backups end to end: vm-backup-send and vm-backup-restore against a migrated database and
// the request stores, their commands taken by a storage agent played on the real broker
// (storage-queue-195; node 196 serves pool zb196 and has no agent), the cluster manager played
// over ZeroMQ, and the agent's answers handed to the storage agents' reply area: the VM's lock,
// the pending records, the send-receive port, the parent snapshot's removal, the import area row,
// the journal row and what the client gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "background/async_timeout.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/storage/handlers/backup.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "methods/vm/vm_backup_restore.hpp"
#include "methods/vm/vm_backup_send.hpp"
#include "nivaro_observability/testing.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "support/agent_sim.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace vm_backup_test {
namespace {

namespace vmm = ndd::methods::vm;
namespace handlers = ndd::callbacks::storage::handlers;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// Node 195 is the one node here with a storage agent behind its queue. Its number is also written
// out in the expected queue name, in the job's node_list as the text "195" and in the cluster's
// answer, so changing it means changing those too.
constexpr std::int32_t kNode = 195;
constexpr std::int32_t kAgentless = 196;
constexpr const char* kHost = "n195";
// Plays two parts: a host name that is a valid target for a send, because the node table knows it,
// and the wrong sender of replies to commands that went to n195.
constexpr const char* kOtherHost = "n196";
// A range wide enough for every restore of the suite: a released port cools down for 90 s.
constexpr std::uint16_t kPortMin = 25100;
// The range 25100 to 25399 gives 300 ports per node. Both ends are accepted as target ports of a
// send, and port 22 is refused for lying outside it.
constexpr std::uint16_t kPortMax = 25399;
// The vDC that make_vm uses unless told otherwise. User 1951 has a scope on it, user 1952 has one
// on 32, so the two stand for a caller with and without a right on the VM.
constexpr std::int32_t kVdc = 31;
// Compared with an event's target to pick the backup handlers' own log lines out of a capture that
// also holds lines of other code.
constexpr const char* kBackupTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::backup";
// The node list the cluster manager gives unless a test replaces it. With n196 offline, a restore
// can be placed on n195 alone, which is why the restore tests can expect that node by name.
constexpr const char* kOnline195 = R"({"response":[[195,"n195",true,"ONLINE"],[196,"n196",true,"OFFLINE"]]})";

// Raised before each use and not reset between tests, so the first VM is 19501 and no two tests
// share a VM row, a lock or a root dataset.
std::int32_t last_vm = 19500;

// Grants that reach a single vDC through role 1957. The seed gives users 1951 and 1952 that role
// with scopes 31 and 32, so a caller's uid and the vDC passed here must be paired the same way.
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 1957});
  return g;
}

// Who makes a call and under which cluster option. The defaults describe an unrestricted caller
// with the feature on, so a test names only the member it wants to differ, as in {.backup =
// false}.
struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
  bool backup = true;  // the cluster option feature.backup
};

// Fixture for the tests that need the database, the broker and the stores. The stand is raised
// once for the suite, so rows, held ports and cooling ports outlive a test; tests therefore make
// their own VMs and find their records by rpc_id.
class VmBackups : public nivaro_test::VmStand {
 protected:
  // Raises the stand once: replies go to handle_storage_reply, a storage agent is played for node
  // 195 only, and the cluster manager reports n195 online. A node that is seeded but has no agent
  // lets a publish fail after the method's checks have passed.
  static void SetUpTestSuite() {
    // The pools cover the cases the methods tell apart. Node 195 has two consuming pools, the one
    // with the higher guid inserted first, and restores expect zb195 (19500), so the choice cannot
    // rest on insertion order. 19501 does not consume, 19700 has no node, node 197 has no
    // consuming pool, and node 198 serves the test that uses up the ports. The /24 on n195's
    // address lets a restore show that the mask is dropped.
    vm_stand_up({.name = "vmbackup",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .storage_nodes = {kNode},
                 .cluster = answer_always(kOnline195),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (195, 'n195', '10.195.0.1/24', 68719476736, 32), (196, 'n196', '10.196.0.1', 68719476736, 32),
                       (197, 'n197', '10.197.0.1', 68719476736, 32), (198, 'n198', '10.198.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, consuming) VALUES
                       (19502, 'zb195c', 195, '10.0.1.95', 1, 1, true), (19500, 'zb195', 195, '10.0.0.95', 1, 1, true),
                       (19501, 'zb195n', 195, '10.0.2.95', 1, 1, false), (19600, 'zb196', 196, '10.0.0.96', 1, 1, true),
                       (19700, 'zb197', NULL, '10.0.0.97', 1, 1, true), (19701, 'zb197n', 197, '10.0.1.97', 1, 1, false),
                       (19800, 'zb198', 198, '10.0.0.98', 1, 1, true);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0195', 'freebsd-14-bkp', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (31, 'v31', 100, 1000, 100), (32, 'v32', 100, 1000, 100);
                   INSERT INTO management.a_role (id, name) VALUES (1957, 'backup-operator');
                   INSERT INTO management.an_user (id, name, active) VALUES (1951, 'scoped', true), (1952, 'other', true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (1951, 1957), (1952, 1957);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value)
                       VALUES (1951, 1957, 1, 31), (1952, 1957, 1, 32);
                 )",
                 .then = []() -> std::string {
                   // The options must be filled in before init_snd_rcv_ports below, which takes
                   // them as its argument and builds the port pool from their range.
                   services().cluster_options.backup = 1;
                   services().cluster_options.sndrcv_port_min = kPortMin;
                   services().cluster_options.sndrcv_port_max = kPortMax;
                   // The hook reports by text: an empty string means the stand is ready, anything
                   // else is the reason it is not.
                   auto ports = nivaro_test::run(stores().init_snd_rcv_ports(services().cluster_options));
                   return ports ? "" : ports.error().to_string();
                 }});
  }
  // The load cache is shared by the whole process, so it is emptied before each test. Otherwise
  // node figures gathered under another test's cluster answer could decide where a restore goes.
  void SetUp() override {
    VmStand::SetUp();
    ndd::placement::node_load_cache().clear();
  }

  // A VM on `pool` with its root dataset named as the agents name it, under "/pools/".
  static std::int32_t make_vm(const char* pool = "19500", bool locked = false, std::int32_t vdc = kVdc) {
    // The id also yields the row's other unique values. For 19501 the dataset's guid is 19519501,
    // its name ends in 000019501 and the console port is 49501; the snapshots' guids, from
    // 19590001 up, stay clear of these.
    const std::int32_t id = ++last_vm;
    // `pool` is a guid spliced into the SQL as text. The dataset's name says zb195 whichever pool
    // is given; the pool columns alone put the VM on another node, on an idle pool or on a pool
    // without node.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '/pools/zb195/.vm_V4/{0:09}', {2}, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, description, status, os_type, os_profile, hw_version, memory_count,
                              cpu_count, pool, root_dataset, boot_media, nvme, locked, created, modified)
          VALUES ({0}, {3}, 'vm{0}', 'now', 1, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0195', 4, 8589934592, 8, {2}, {1},
                  0, true, {4}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, 1, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, 30000 + {0});
    )",
                     id, 19500000 + id, pool, vdc, locked ? "true" : "false"));
    return id;
  }
  // Must give the same text make_vm stores, zero-padded to nine digits, since the agent's
  // dataset_name is compared with it: VM 19501 gives /pools/zb195/.vm_V4/000019501.
  static std::string root_of(std::int32_t vm) { return fmt::format("/pools/zb195/.vm_V4/{:09}", vm); }
  // Snapshots are named without the "/pools/" that the root dataset carries. The removal of a
  // parent has to bridge the two forms: root /pools/zb195/.vm_V4/000019501 with parent p1 becomes
  // zb195/.vm_V4/000019501@p1.
  static std::string snapshot_name(std::int32_t vm, const std::string& name) {
    return fmt::format("zb195/.vm_V4/{:09}@{}", vm, name);
  }
  // A snapshot row of the VM.
  static void add_snapshot(std::int32_t vm, std::int64_t guid, const std::string& full_name) {
    // Two rows are needed: the dataset row of type 2 holds the name, and the assignment ties it to
    // the VM, which is what makes the snapshot the VM's own.
    exec(fmt::format("INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({0}, '{1}', 19500, 2, 0);"
                     "INSERT INTO vm.snapshot_assignment VALUES ({2}, {0}, now());",
                     guid, full_name, vm));
  }
  // A NULL lock counts as unlocked. The comparison is with "t", the text PostgreSQL gives for a
  // true boolean.
  static bool locked(std::int32_t vm) {
    return scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)) == "t";
  }

  // Turns a Caller into the frame's setup. The option is written for each call, both ways, so a
  // call with the feature off does not leave it off for the next one. The lambda copies the flag
  // and so does not depend on how long `who` lives.
  static nivaro_test::FrameSetup setup_of(const Caller& who) {
    return {.grants = who.grants,
            .caller = {.uid = who.uid},
            .adjust = [backup = who.backup](ndd::services::Services& s) { s.cluster_options.backup = backup ? 1 : 0; }};
  }
  // The raw JSON passes through the decoder before the method sees it, so a missing or
  // out-of-range member comes back as -32602, while the method's own refusals carry their own
  // codes.
  static Called send(const json& params, const Caller& who = {}) {
    return call_method("vm-backup-send", params, setup_of(who), decoded<vmm::VmBackupSendParams>(&vmm::vm_backup_send));
  }
  // No value stands for a request without params, which is a different input from a JSON null;
  // both must end up with the defaults.
  static Called restore(const std::optional<json>& params, const Caller& who = {}) {
    return call_method("vm-backup-restore", params, setup_of(who),
                       decoded<vmm::VmBackupRestoreParams>(&vmm::vm_backup_restore));
  }
  // The storage agent's commands for `rpc_id`.
  static std::vector<json> commands_of(const std::string& rpc_id) {
    std::vector<json> out;
    // Each message is checked as it is collected, so a test that looks at the commands also proves
    // that they went to node 195's queue and ask for the answer on the dispatcher's reply queue.
    for (const auto& m : commands(*storage_agent_of(kNode), rpc_id)) {
      EXPECT_EQ(m.routing_key, "storage-queue-195");
      EXPECT_EQ(m.properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
      out.push_back(m.json);
    }
    return out;
  }
  // The agent's reply to the command of `rpc_id`, from the node that got it unless `from` says.
  static void agent_answers(const std::string& rpc_id, const std::string& method, json reply,
                            const char* from = kHost) {
    // The envelope is filled in here, so tests pass just a result or an error. `from` travels as
    // the message's user_id, and that is what tells the right node's answer from another's.
    reply["id"] = rpc_id;
    reply["jsonrpc"] = "2.0";
    reply["method"] = method;
    (void)deliver(rpc_id, reply, {.area = &ndd::callbacks::storage::kArea, .user_id = std::string(from)});
  }
  // Who holds `port` on `node`: the owner's rpc_id, "released" while it cools down, "" when free.
  static std::string port_holder(std::uint16_t port, std::int32_t node = kNode) {
    // The "?" returned when the pool cannot be had or locked matches no expected value, so such a
    // failure shows up as a failed comparison and is not taken for a free port.
    auto pool = stores().snd_rcv_ports();
    if (!pool) return "?";
    auto slots = (*pool)->lock();
    if (!slots) return "?";
    // Slots are keyed by node and port together: the same port number may be held on one node and
    // free on another.
    const auto it = (**slots).find(ndd::stores::SndRcvKey{node, port});
    if (it == (**slots).end()) return "";
    if (const auto* held = std::get_if<ndd::stores::SndRcvReserved>(&it->second)) return held->rpc_id;
    return "released";
  }
  // One line of text for the whole row, to be compared at once, and "" when the dataset has no
  // row. concat_ws skips NULL columns, so a column that is unexpectedly NULL shortens the line and
  // fails the comparison. host() prints the inet without its mask.
  static std::string import_row(const std::string& dataset) {
    return scalar(fmt::format(
        "SELECT concat_ws(' | ', full_size, host(local_ip), pool_name, pool_guid, finished, guid, disks::text, "
        "vm_item::text, r_snapshot_name, r_snapshot_guid, gi_object) FROM vm.import_area WHERE dataset = '{}'",
        dataset));
  }
  // The ports `rpc_id` holds anywhere.
  static std::size_t ports_held_by(const std::string& rpc_id) {
    // Needed where a restore fails or is timed out and the test has no port number to ask
    // port_holder about. It looks through the slots of all nodes.
    auto pool = stores().snd_rcv_ports();
    if (!pool) return 0;
    auto slots = (*pool)->lock();
    if (!slots) return 0;
    std::size_t n = 0;
    // Slots that are cooling down are of another type and are not counted, so 0 means that the
    // request no longer holds a port, not that the port can be handed out again.
    for (const auto& [key, slot] : **slots)
      if (const auto* held = std::get_if<ndd::stores::SndRcvReserved>(&slot); held && held->rpc_id == rpc_id) ++n;
    return n;
  }
  // A request that has ended, whether by an answer, a refusal or a time-out, must be gone from
  // both stores. A record left behind would let a later reply act on it.
  static void expect_finished(const std::string& rpc_id) {
    EXPECT_FALSE(job(rpc_id));
    EXPECT_FALSE(vi(rpc_id));
  }
};

// The agent's successful answer to a send. The guid is a number here and reaches the client as the
// text "77", and `transferred` reaches it as size_bytes, so the tests see both conversions.
json ok_send(const std::string& snap) {
  return {{"result", {{"code", 1}, {"data", {{"snap_name", snap}, {"snap_guid", 77}, {"transferred", 4096}}}}}};
}

// ---- vm-backup-send -----------------------------------------------------------------------------------

TEST_F(VmBackups, ASendIsRelayedUnderTheVmsLockAndItsOutcomeAnswersTheClientASecondTime) {
  // Both cases use the same VM on purpose: the second send is accepted only if the reply to the
  // first one released the lock.
  const std::int32_t vm = make_vm();
  const struct {
    const char* name;
    json params;    // beside vm_id
    json sent;      // the agent's params beside dataset_name
    json parent;    // stored
  } cases[] = {
      {"an address, no parent", {{"target_ip", "10.95.0.9"}, {"target_port", kPortMin}},
       {{"host", "10.95.0.9"}, {"port", kPortMin}, {"timeout", 30}, {"type", "dataset"}}, nullptr},
      {"a node of the cluster, a parent", {{"target_ip", kOtherHost}, {"target_port", kPortMax}, {"parent_snap", "p-1"}},
       {{"host", kOtherHost}, {"port", kPortMax}, {"timeout", 30}, {"type", "dataset"}, {"parent", "p-1"}}, "p-1"},
  };
  // Each round goes through the whole life of a send: relayed answer, one command, lock and
  // records in place, an answer from the wrong node, the right answer, then everything released.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json params = c.params;
    params["vm_id"] = vm;
    // A new capture per case, so the counts of exactly one log line below are not raised by the
    // case before.
    ScopedCapture capture(Level::Info);
    const auto called = send(params);
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // The client's first answer only says that the command was passed on. The backup's outcome
    // follows later as a second message under the same rpc_id.
    EXPECT_TRUE(called.result->relayed());
    const std::string& rpc_id = called.rpc_id;
    json agent = c.sent;
    agent["dataset_name"] = root_of(vm);
    // The whole command list is compared, so a second command or an extra member fails the test.
    // Without a parent the command has no "parent" member at all, rather than a null one.
    EXPECT_EQ(commands_of(rpc_id),
              std::vector<json>{json({{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "backup-send"}, {"params", agent}})});
    EXPECT_EQ(capture.with_message("vm-backup-send: backup-send relayed").size(), 1u);
    EXPECT_TRUE(locked(vm));
    ASSERT_TRUE(vi(rpc_id));
    // Unlike the command, the stored record keeps parent_snap as an explicit null. The reply
    // handler works from this record, as the agent's answer names neither the dataset nor the
    // parent.
    EXPECT_EQ(vi(rpc_id)->params, (json{{"dataset_name", root_of(vm)}, {"node_id", kNode}, {"parent_snap", c.parent}}));
    EXPECT_EQ(job(rpc_id)->node_list, std::vector<std::string>{"195"});

    // Only the node the command went to may end it.
    agent_answers(rpc_id, "backup-send", ok_send("s1"), kOtherHost);
    // The answer of n196 is a success in form, yet it must neither unlock the VM nor reach the
    // client.
    EXPECT_TRUE(locked(vm));
    EXPECT_TRUE(no_client_reply(rpc_id));

    agent_answers(rpc_id, "backup-send", ok_send("s1"));
    // Exactly one message may reach the client, which also shows that the earlier answer from n196
    // was dropped and not merely put off.
    EXPECT_EQ(client_replies(rpc_id),
              std::vector<json>{json({{"id", rpc_id},
                                      {"jsonrpc", "2.0"},
                                      {"result", {{"code", 1}, {"data", {{"snap_name", "s1"}, {"snap_guid", "77"},
                                                                         {"size_bytes", 4096}}}}}})});
    // process_result takes the code of the agent's result, 1 for success; a failed request stores
    // the negative error code there instead.
    EXPECT_EQ(journal(rpc_id, "process_result"), "1");
    EXPECT_FALSE(locked(vm));
    expect_finished(rpc_id);
    EXPECT_EQ(capture.with_message("STOR_REPLY_BACKUP_SEND: done").size(), 1u);
  }
}

TEST_F(VmBackups, AFailedSendUnlocksTheVmAndPrunesNothing) {
  const std::int32_t vm = make_vm();
  // The parent really is a snapshot of this VM, so a removal would be possible. That none follows
  // can then only be due to the send having failed.
  add_snapshot(vm, 19590001, snapshot_name(vm, "p1"));
  ScopedCapture capture(Level::Info);
  const auto called = send({{"vm_id", vm}, {"target_ip", "10.95.0.9"}, {"target_port", kPortMin}, {"parent_snap", "p1"}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  agent_answers(called.rpc_id, "backup-send", {{"error", {{"code", -7016}, {"message", "no GUID OF SNAPSHOT p1"}}}});
  // The agent's code is kept, and its message gets the text belonging to that code in front: "no
  // GUID OF SNAPSHOT p1" becomes "Snapshot not found: no GUID OF SNAPSHOT p1".
  const json error = {{"code", -7016}, {"message", "Snapshot not found: no GUID OF SNAPSHOT p1"}};
  ASSERT_EQ(client_replies(called.rpc_id).size(), 1u);
  EXPECT_EQ(client_replies(called.rpc_id)[0].at("error"), error);
  // The journal holds the same error object as the client's message, so the two accounts of one
  // request cannot differ.
  EXPECT_EQ(json::parse(journal(called.rpc_id, "response")).at("error"), error);
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-7016");
  EXPECT_FALSE(locked(vm));
  expect_finished(called.rpc_id);
  EXPECT_EQ(capture
                .with_message(fmt::format("STOR_REPLY_BACKUP_SEND: vm_id={} backup-send error: Snapshot not found: no "
                                          "GUID OF SNAPSHOT p1",
                                          vm))
                .size(),
            1u);
  // No removal was asked for.
  EXPECT_EQ(commands_of(called.rpc_id).size(), 1u);
  // A removal goes out under an rpc_id of its own and would not show among the commands of this
  // one, hence the check of the log as well.
  EXPECT_TRUE(capture.with_message("BACKUP_PRUNE: pruning parent snapshot").empty());
}

// After a successful send relative to a parent, the parent is removed only when it is, by a strict
// name, one of this VM's own snapshot rows; the command names that row.
TEST_F(VmBackups, TheParentIsPrunedOnlyWhenItIsOneOfTheVmsOwnSnapshots) {
  const std::int32_t vm = make_vm();
  // The second VM owns p2 under its own dataset. A send of the first VM with parent p2 is looked
  // up under the first VM's dataset, where no such snapshot is recorded.
  const std::int32_t other = make_vm();
  add_snapshot(vm, 19591001, snapshot_name(vm, "p1"));
  add_snapshot(other, 19591002, snapshot_name(other, "p2"));
  const struct {
    const char* name;
    std::string parent;
    bool pruned;
  } cases[] = {
      {"a snapshot of the VM", "p1", true},
      {"a snapshot of another VM", "p2", false},
      {"no snapshot at all", "p9", false},
      {"a name read as an option", "-p1", false},
      {"a name climbing out of the dataset", "../p1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(Level::Info);
    // The send takes even the odd names "-p1" and "../p1" and succeeds; the name is judged only
    // when the parent is about to be removed.
    const auto called = send({{"vm_id", vm}, {"target_ip", "10.95.0.9"}, {"target_port", kPortMin}, {"parent_snap", c.parent}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    agent_answers(called.rpc_id, "backup-send", ok_send("s2"));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "1");
    // The lock goes with the send's own reply and does not wait for the removal's answer.
    EXPECT_FALSE(locked(vm));

    const auto pruning = capture.with_message("BACKUP_PRUNE: pruning parent snapshot");
    // A parent that is not the VM's own is left where it is with one log line naming it, and the
    // backup still counts as done.
    if (!c.pruned) {
      EXPECT_TRUE(pruning.empty());
      EXPECT_EQ(capture
                    .with_message(fmt::format("BACKUP_PRUNE: {}/.vm_V4/{:09}@{} is no snapshot of vm_id={}, left in place",
                                              "zb195", vm, c.parent, vm))
                    .size(),
                1u);
      continue;
    }
    ASSERT_EQ(pruning.size(), 1u);
    // The removal has an rpc_id of its own, different from the send's. The test learns it from the
    // log entry's op_rpc_id field and then uses it to find the command and the job.
    const std::string op =
        nivaro_observability::testing::value_as<std::string>(pruning[0].field("op_rpc_id")).value_or("");
    EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(pruning[0].field("snap_name")).value_or(""),
              snapshot_name(vm, "p1"));
    // The name sent is the one of the snapshot's row, zb195/.vm_V4/... without "/pools/", although
    // the send's record holds the dataset with that prefix.
    EXPECT_EQ(commands_of(op), std::vector<json>{json({{"id", op},
                                                       {"jsonrpc", "2.0"},
                                                       {"method", "snapshot-remove"},
                                                       {"params", {{"snap_name", snapshot_name(vm, "p1")}}}})});
    ASSERT_TRUE(job(op));
    // The job has a method name of its own, unlike the command's "snapshot-remove", so that the
    // reply is handled as a background step and not as a client's request.
    EXPECT_EQ(job(op)->method, "backup-parent-prune");
    EXPECT_EQ(job(op)->node_list, std::vector<std::string>{"195"});

    // Another node cannot answer for it; the agent's failure is logged and the job goes.
    agent_answers(op, "snapshot-remove", {{"error", {{"code", -1}, {"message", "busy"}}}}, kOtherHost);
    // A reply from n196 leaves the job in place; had it been accepted, the real answer below would
    // find nothing to end.
    EXPECT_TRUE(job(op));
    agent_answers(op, "snapshot-remove", {{"error", {{"code", -1}, {"message", "busy"}}}});
    EXPECT_FALSE(job(op));
    EXPECT_EQ(capture.with_message("STOR_REPLY: backup parent prune failed (will be retried after the next run): busy").size(),
              1u);
    // The client has already had the outcome of its send. A removal that fails must not reach it
    // as a further message.
    EXPECT_TRUE(no_client_reply(op));
  }
}

// The removal steps aside when the send's record does not give it a sound snapshot and node, or
// when it cannot go out: the send's own outcome is untouched.
TEST_F(VmBackups, TheParentsRemovalStepsAsideWhenItCannotBeSound) {
  // The VM has a real snapshot p1, so in each case it is the hand-made record that stops the
  // removal, not a missing snapshot.
  const std::int32_t vm = make_vm();
  add_snapshot(vm, 19592001, snapshot_name(vm, "p1"));
  const struct {
    const char* name;
    json params;
    std::string line;  // the removal's WARN, "" for none
  } cases[] = {
      {"no parent", {{"dataset_name", root_of(vm)}, {"node_id", kNode}, {"parent_snap", nullptr}}, ""},
      {"a node named as text", {{"dataset_name", root_of(vm)}, {"node_id", "195"}, {"parent_snap", "p1"}}, ""},
      {"no dataset", {{"node_id", kNode}, {"parent_snap", "p1"}}, ""},
      {"another dataset than the VM's", {{"dataset_name", "zb196/x"}, {"node_id", kNode}, {"parent_snap", "p1"}},
       fmt::format("BACKUP_PRUNE: zb196/x@p1 is no snapshot of vm_id={}, left in place", vm)},
      {"a node without agent", {{"dataset_name", root_of(vm)}, {"node_id", kAgentless}, {"parent_snap", "p1"}},
       fmt::format("BACKUP_PRUNE: publish failed for {}: ", snapshot_name(vm, "p1"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records are written by hand because a real send does not produce these shapes of params.
    // Each case needs its own journal row, job and ViRecord under a new rpc_id for the reply to
    // find.
    const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
    journal_row(rpc_id, "vm-backup-send");
    // node_list must hold "195", since the reply below comes from n195. vm_locked tells the
    // handler that this request holds the VM's lock, and reply_to gives it the queue for the
    // outcome.
    store_job(ndd::stores::JobRecord{.rpc_id = rpc_id, .method = "vm-backup-send", .reply_to = client().queue(),
                                     .sync = true, .required = 1, .node_list = {"195"}, .vm_id = vm, .vm_locked = true});
    store_vi(ndd::stores::ViRecord{.rpc_id = rpc_id, .method = "vm-backup-send", .vm_id = vm, .params = c.params});
    // No send has run to take the lock, so it is set directly; otherwise finding the VM unlocked
    // afterwards would prove nothing.
    exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", vm));
    ScopedCapture capture(Level::Info);
    agent_answers(rpc_id, "backup-send", ok_send("s3"));
    // In each case the send itself ends as a success: journalled, answered once and unlocked,
    // whatever became of the removal.
    EXPECT_EQ(journal(rpc_id, "process_result"), "1");
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
    EXPECT_FALSE(locked(vm));
    expect_finished(rpc_id);
    EXPECT_TRUE(capture.with_message("BACKUP_PRUNE: pruning parent snapshot").empty());
    std::vector<std::string> warned;
    for (const auto& e : capture.events())
      if (e.target == kBackupTarget && e.message.starts_with("BACKUP_PRUNE:")) warned.push_back(e.message);
    // A record without a parent, without a dataset or with a node id of the wrong type is passed
    // over in silence. One that names a snapshot that is not the VM's, or a node that cannot be
    // reached, leaves exactly one warning.
    if (c.line.empty()) {
      EXPECT_TRUE(warned.empty()) << warned.front();
      continue;
    }
    ASSERT_EQ(warned.size(), 1u);
    // Only the beginning is compared, because the line for a failed publish goes on with the
    // error's own text.
    EXPECT_TRUE(warned[0].starts_with(c.line)) << warned[0];
  }
}

TEST_F(VmBackups, SendRefusalsLeaveTheVmAsItWas) {
  const std::int32_t vm = make_vm();
  // Locked from the start, as if another operation held it. A refused send must not take that lock
  // away.
  const std::int32_t held = make_vm("19500", true);
  const std::int32_t idle_pool = make_vm("19501");
  const std::int32_t no_node = make_vm("19700");
  // A request that would be accepted, with single members replaced by `more`. Each case thus
  // differs from a good request in one point, and that point is the cause of its refusal.
  const auto with = [&](std::int32_t id, json more = json::object()) {
    json p = {{"vm_id", id}, {"target_ip", "10.95.0.9"}, {"target_port", kPortMin}};
    p.update(more);
    return p;
  };
  const struct {
    const char* name;
    json params;
    Caller who;
    int code;
    // Left empty where the wording is not compared and the code alone is checked, as for port
    // 70000.
    std::string message;
  } cases[] = {
      {"the backup feature off", with(vm), {.backup = false}, -25420, "Backup feature is disabled"},
      {"no VM id", with(0), {}, -32602, R"(vm_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"an empty target", with(vm, {{"target_ip", ""}}), {}, -32602,
       R"(target_ip: Validation error: length [{"min": Number(1), "value": String("")}])"},
      {"a port beyond 65535", with(vm, {{"target_port", 70000}}), {}, -32602, ""},
      {"a host that is no node of the cluster", with(vm, {{"target_ip", "backup.example"}}), {}, -25438,
       "Backup target not allowed: backup.example:25100"},
      {"a host read as an option", with(vm, {{"target_ip", "-oProxyCommand=x"}}), {}, -25438,
       "Backup target not allowed: -oProxyCommand=x:25100"},
      {"the unspecified address", with(vm, {{"target_ip", "::"}}), {}, -25438, "Backup target not allowed: :::25100"},
      {"the sending node's own loopback", with(vm, {{"target_ip", "127.0.0.1"}}), {}, -25438,
       "Backup target not allowed: 127.0.0.1:25100"},
      {"a link-local address", with(vm, {{"target_ip", "fe80::9"}}), {}, -25438,
       "Backup target not allowed: fe80::9:25100"},
      {"a port outside the send-receive range", with(vm, {{"target_port", 22}}), {}, -25438,
       "Backup target not allowed: 10.95.0.9:22"},
      {"no such VM", with(999999), {}, -25400, "Unable to determine VM for backup"},
      {"a VM of a vDC the caller has no right on", with(vm), {.grants = vdc_grants(32), .uid = 1952}, -25400,
       "Unable to determine VM for backup"},
      {"a pool that does not consume", with(idle_pool), {}, -25402, "Pool is not consuming"},
      {"a pool without node", with(no_node), {}, -25402, "Pool is not consuming"},
      {"a locked VM", with(held), {}, -25401, "VM is locked"},
  };
  // A VM outside the caller's vDC gets the same code and text as a VM that does not exist, so the
  // answer does not reveal that it is there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = send(c.params, c.who);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    if (!c.message.empty()) EXPECT_EQ(message_of(called.result.error()), c.message);
    EXPECT_TRUE(commands_of(called.rpc_id).empty());
    expect_finished(called.rpc_id);
    // Looked at after each case, so a lock taken before a later check failed would be noticed in
    // the very case that left it. The VM that was locked beforehand must still be locked.
    for (std::int32_t id : {vm, idle_pool, no_node}) EXPECT_FALSE(locked(id));
    EXPECT_TRUE(locked(held));
  }
  // A caller whose right covers the VM's vDC may send it.
  const auto scoped = send(with(vm), {.grants = vdc_grants(kVdc), .uid = 1951});
  // The counterpart to the refusals: the same VM and target go through for a caller scoped to vDC
  // 31. It also shows that none of the refusals above left the VM locked.
  EXPECT_TRUE(scoped.result) << scoped.result.error().to_string();
}

TEST_F(VmBackups, ASendThatCannotGoOutLeavesNoRecordAndNoLock) {
  // Pool 19600 consumes and has a node, so the checks pass and the failure comes only when the
  // command is published to node 196, which has no agent. By then there is something to undo.
  const std::int32_t vm = make_vm("19600");
  const auto called = send({{"vm_id", vm}, {"target_ip", "10.95.0.9"}, {"target_port", kPortMin}});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -32603);
  expect_finished(called.rpc_id);
  // The VM can be sent again at once: the failed publish is followed by the release of the lock
  // and the removal of the records.
  EXPECT_FALSE(locked(vm));
}

// ---- vm-backup-restore --------------------------------------------------------------------------------

json received_report() {
  return {{"result",
           {{"code", 1},
            {"data",
             {{"dataset_size", "0"},
              {"dataset_guid", "123456789012345678"},
              {"snapshots", json::array({{{"name", "restore"}, {"guid", 7}}})},
              {"vm_item", R"({"id": 5, "name": "web", "vdc": 32})"}}}}}};
}

TEST_F(VmBackups, ARestoreListensOnAReservedPortAndRecordsWhatArrivesInTheImportArea) {
  ScopedCapture capture(Level::Info);
  // Called without params, so the default time-out of 300 is what the command must carry.
  const auto called = restore(std::nullopt);
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  const std::string& rpc_id = called.rpc_id;
  std::string hex = rpc_id;
  std::erase(hex, '-');
  // The dataset's name is built from the rpc_id without its dashes, which makes it unique to the
  // request and lets the test work it out beforehand.
  const std::string target = "zb195/.ndmp/.vm_V4/restore_" + hex;
  // The node's host name is what the client is told, as node_ip.
  const json answer = ndd::frame::MethodValue(*called.result).data();
  // Should the answer lack a port, the 0 taken here fails the range check below.
  const std::uint16_t port = answer.value("port", std::uint16_t{0});
  EXPECT_GE(port, kPortMin);
  EXPECT_EQ(answer, (json{{"message", "relayed"}, {"node_ip", kHost}, {"port", port}, {"rpc_id", rpc_id},
                          {"target_dataset", target}}));
  // The port the client was told and the port the agent listens on must be the same one, so the
  // value from the answer is reused in the expected command.
  EXPECT_EQ(commands_of(rpc_id), std::vector<json>{json({{"id", rpc_id},
                                                         {"jsonrpc", "2.0"},
                                                         {"method", "backup-receive"},
                                                         {"params",
                                                          {{"dataset_name", target}, {"port", port}, {"timeout", 300}}}})});
  EXPECT_EQ(capture
                .with_message(fmt::format("vm-backup-restore: rpc_id={} node=195 node_ip=n195 port={} target_dataset={} "
                                          "-> backup-recv relayed",
                                          rpc_id, port, target))
                .size(),
            1u);
  EXPECT_EQ(vi(rpc_id)->params, (json{{"local_ip", "10.195.0.1"}, {"node_id", kNode}, {"node_ip", kHost},
                                      {"pool_guid", "19500"}, {"pool_name", "zb195"}, {"target_dataset", target},
                                      {"vdc_scope", nullptr}}));
  // The port belongs to the request for as long as the agent may be listening, not just until the
  // client has its answer.
  EXPECT_EQ(port_holder(port), rpc_id);

  // Another node cannot end it.
  agent_answers(rpc_id, "backup-receive", received_report(), kOtherHost);
  // After an answer from the wrong node the port is still held and no row is written, so the true
  // report can still end the restore.
  EXPECT_EQ(port_holder(port), rpc_id);
  EXPECT_EQ(import_row(target), "");

  // With a dataset_size of "0" the volumes are summed: 10 + 5 + 1 = 16, where the text "5" counts
  // and "x" adds nothing. The size of the volume outside the target is part of the sum, but the
  // volume is not listed as a disk.
  json report = received_report();
  report["result"]["data"]["volumes"] = json::array({
      {{"name", target + "/disk_0"}, {"guid", 11}, {"size", 10}},
      {{"name", target + "/disk_1"}, {"size", "5"}},
      {{"name", target + "/cfg"}, {"size", "x"}},
      {{"name", "zb195/.vm_V4/000000001/disk_0"}, {"guid", 12}, {"size", 1}},  // another VM's disk
  });
  agent_answers(rpc_id, "backup-receive", report);
  // The node's public address is the row's local_ip, an inet.
  EXPECT_EQ(import_row(target),
            fmt::format(R"(16 | 10.195.0.1 | zb195 | 19500 | t | 123456789012345678 | )"
                        R"([{{"guid":"11","zvol":"{0}/disk_0"}},{{"guid":"","zvol":"{0}/disk_1"}}] | )"
                        R"({{"id":5,"name":"web","vdc":32}} | restore | 7 | t)",
                        target));
  EXPECT_EQ(json::parse(journal(rpc_id, "response")),
            (json{{"id", rpc_id},
                  {"jsonrpc", "2.0"},
                  {"result", {{"code", 1}, {"data", {{"dataset", target}, {"GI_object", "backup"}, {"finished", 1}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  // A restore is answered once, with the port and the dataset. Its end is found in the journal and
  // the import area and is not sent to the client.
  EXPECT_TRUE(no_client_reply(rpc_id));
  // The port is not free at once but cools down first, so the next restore gets a different one.
  EXPECT_EQ(port_holder(port), "released");
  expect_finished(rpc_id);
  EXPECT_EQ(capture
                .with_message(fmt::format("STOR_REPLY_BACKUP_RECV: restore-done dataset={} node_ip=n195 size=16 "
                                          "has_vm_item=true (scope ends here — vm-import-area-process is the "
                                          "operator's step)",
                                          target))
                .size(),
            1u);
}

// A received dataset the import area cannot take: the outcome says so (-78), the records and the
// port are gone all the same, and nobody is sent anything.
TEST_F(VmBackups, AnImportAreaThatRefusesTheRowEndsTheRestoreWithItsError) {
  // Makes the database itself refuse the row, but only one with a full_size of 4242, so no other
  // test's import is touched. CREATE OR REPLACE and DROP IF EXISTS let the setup run again on the
  // same database.
  exec(R"(
    CREATE OR REPLACE FUNCTION refuse_marked_import() RETURNS trigger AS $$
      BEGIN RAISE EXCEPTION 'import area refused'; END $$ LANGUAGE plpgsql;
    DROP TRIGGER IF EXISTS refuse_marked_import ON vm.import_area;
    CREATE TRIGGER refuse_marked_import BEFORE INSERT ON vm.import_area FOR EACH ROW
      WHEN (NEW.full_size = 4242) EXECUTE FUNCTION refuse_marked_import();
  )");
  ScopedCapture capture(Level::Error);
  const auto called = restore(std::nullopt);
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // Both values are read before the agent answers, as the reply removes the record they would be
  // looked up in.
  const std::string target = vi(called.rpc_id)->params->at("target_dataset");
  const std::uint16_t port = commands_of(called.rpc_id).at(0)["params"]["port"];
  agent_answers(called.rpc_id, "backup-receive", {{"result", {{"code", 1}, {"data", {{"dataset_size", 4242}}}}}});
  // Dropped before the first check on the outcome, so a failed assertion there cannot leave the
  // trigger behind.
  exec("DROP TRIGGER refuse_marked_import ON vm.import_area");
  const json error = json::parse(journal(called.rpc_id, "response")).at("error");
  EXPECT_EQ(error.at("code"), -78);
  EXPECT_TRUE(error.at("message").get<std::string>().starts_with("restore import_area write failed: ")) << error;
  // The database's own message is carried along after the fixed prefix, which lets an operator see
  // from the journal why the row was refused.
  EXPECT_NE(error.at("message").get<std::string>().find("import area refused"), std::string::npos) << error;
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-78");
  EXPECT_EQ(import_row(target), "");
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  // The port is released although the import failed: the agent has finished receiving either way.
  EXPECT_EQ(port_holder(port), "released");
  expect_finished(called.rpc_id);
  const std::string logged = fmt::format("STOR_REPLY_BACKUP_RECV: update_import_area failed for {}: ", target);
  // Counted by prefix because the database's text follows, and exactly one such line is wanted for
  // one failure.
  EXPECT_EQ(std::ranges::count_if(capture.events(), [&](const auto& e) { return e.message.starts_with(logged); }), 1);
}

// The tenant a received VM description names is the restoring caller's.
TEST_F(VmBackups, TheRestoredVmsTenantComesFromTheCallersScope) {
  const struct {
    const char* name;
    Caller who;
    std::string vm_item;
    // The column's text as written by nlohmann::json, with sorted keys and no spaces. This is why
    // {"vdc": 32, "id": 4} from a caller scoped to 31 is expected as {"id":4,"vdc":31}.
    std::string stored;
  } cases[] = {
      {"an unrestricted caller keeps what the backup says", {}, R"({"vdc": 32})", R"({"vdc":32})"},
      {"a scoped caller's own vDC stays", {.grants = vdc_grants(kVdc), .uid = 1951}, R"({"vdc": 31})", R"({"vdc":31})"},
      {"another tenant's vDC becomes the caller's", {.grants = vdc_grants(kVdc), .uid = 1951}, R"({"vdc": 32, "id": 4})",
       R"({"id":4,"vdc":31})"},
      {"no vDC named becomes the caller's", {.grants = vdc_grants(kVdc), .uid = 1951}, R"({"id": 4})",
       R"({"id":4,"vdc":31})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = restore(json::object(), c.who);
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // The name is read from the stored record before the reply, since the reply removes that
    // record.
    const std::string target = vi(called.rpc_id)->params->at("target_dataset");
    agent_answers(called.rpc_id, "backup-receive",
                  {{"result", {{"code", 1}, {"data", {{"dataset_size", 1}, {"vm_item", c.vm_item}}}}}});
    // The replacement takes place when the report arrives, using the scope noted when the restore
    // was requested; the agent's reply does not say who asked.
    EXPECT_EQ(scalar(fmt::format("SELECT vm_item::text FROM vm.import_area WHERE dataset = '{}'", target)), c.stored);
  }
}

TEST_F(VmBackups, RestoreParametersGiveTheAgentsTimeOut) {
  const struct {
    // An absent value, null, {}, [] and [null] all mean the default of 300. A list is read by
    // position, so [600] gives 600 while [600, 1] has one item too many. Unknown members such as
    // vm_id are ignored. The range is 0 to 65535 inclusive, and neither 1.5 nor the text "300" is
    // converted.
    std::optional<json> params;
    std::optional<int> timeout;  // none: refused as invalid parameters
  } cases[] = {
      {std::nullopt, 300}, {json(nullptr), 300},      {json::object(), 300},   {json::array(), 300},
      {json::array({nullptr}), 300}, {json{{"timeout", 0}}, 0}, {json{{"timeout", 65535}}, 65535},
      {json::array({600}), 600},     {json{{"vm_id", 5}}, 300}, {json{{"timeout", 65536}}, std::nullopt},
      {json{{"timeout", -1}}, std::nullopt}, {json{{"timeout", 1.5}}, std::nullopt},
      {json{{"timeout", "300"}}, std::nullopt}, {json::array({600, 1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params->dump() : "absent");
    const auto called = restore(c.params);
    if (!c.timeout) {
      ASSERT_FALSE(called.result);
      EXPECT_EQ(code_of(called.result.error()), -32602);
      // A refusal at this stage comes before a command is sent, so nothing is left for an agent to
      // answer.
      EXPECT_TRUE(commands_of(called.rpc_id).empty());
      continue;
    }
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    const auto sent = commands_of(called.rpc_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"]["timeout"], *c.timeout);
    // Ended by the agent's failure: the port goes back, nothing is recorded in the import area.
    agent_answers(called.rpc_id, "backup-receive", {{"error", nullptr}});
    // The mere presence of an "error" member makes the reply a failure, even when it is null. With
    // no code or message to take over, the journal gets code 20 and a general text.
    EXPECT_EQ(json::parse(journal(called.rpc_id, "response")).at("error"),
              (json{{"code", 20}, {"message", "backup recv failed"}}));
    EXPECT_EQ(import_row(sent[0]["params"]["dataset_name"]), "");
    EXPECT_EQ(port_holder(sent[0]["params"]["port"]), "released");
    expect_finished(called.rpc_id);
  }
}

TEST_F(VmBackups, RestoreRefusalsHoldNoPortAndNoRecord) {
  // One capture spans the whole table of cases, and the selection warning is looked for after the
  // loop.
  ScopedCapture capture(Level::Warn);
  const struct {
    const char* name;
    const char* cluster;  // the cluster manager's node list
    Caller who;
    int code;
    std::string message;
  } cases[] = {
      {"the backup feature off", kOnline195, {.backup = false}, -25420, "Backup feature is disabled"},
      {"every node offline", R"({"response":[[195,"n195",true,"OFFLINE"]]})", {}, -25410, "No active node available"},
      {"a node without consuming pool", R"({"response":[[197,"n197",true,"ONLINE"]]})", {}, -25410,
       "No active node available"},
      {"a node the cluster does not know", R"({"response":[[199,"n199",true,"ONLINE"]]})", {}, -25410,
       "No active node available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cluster's answer is replaced for each case. Node 197 is online but has only a pool that
    // does not consume, and 199 has no row in the node table, so neither can be chosen.
    answer_cluster(answer_always(c.cluster));
    // Without this, the nodes seen in the case before could still be used and the new cluster
    // answer would go unnoticed.
    ndd::placement::node_load_cache().clear();
    const auto called = restore(std::nullopt, c.who);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    EXPECT_EQ(message_of(called.result.error()), c.message);
    EXPECT_TRUE(commands_of(called.rpc_id).empty());
    expect_finished(called.rpc_id);
    // Asked by rpc_id because a refused restore returns no port number.
    EXPECT_EQ(ports_held_by(called.rpc_id), 0u);
  }
  // The client gets the short "No active node available", while the reason behind it is written to
  // the log.
  EXPECT_FALSE(capture
                   .with_message("vm-backup-restore: node selection failed: All nodes are offline or unavailable for "
                                 "auto placement")
                   .empty());

  // Every port of node 198 held: nothing is written.
  answer_cluster(answer_always(R"({"response":[[198,"n198",true,"ONLINE"]]})"));
  auto pool = stores().snd_rcv_ports();
  ASSERT_TRUE(pool);
  // Takes ports until allocate fails, at most the 300 of the range. Ports are kept per node, so
  // n195's are not used up by this.
  for (int i = 0; (*pool)->allocate(198, fmt::format("filler-{}", i)); ++i) {
  }
  const auto none = restore(std::nullopt);
  ASSERT_FALSE(none.result);
  EXPECT_EQ(code_of(none.result.error()), -25308);
  EXPECT_EQ(message_of(none.result.error()), "No free 'send-receive' ports. Please try later");
  // Being out of ports is found before a record is written, so there is none to remove.
  expect_finished(none.rpc_id);
}

TEST_F(VmBackups, ARestoreThatCannotGoOutGivesItsPortBack) {
  // n196 is online and has a consuming pool, so it is chosen and a port reserved. Only then does
  // the publish fail, as the node has no agent.
  answer_cluster(answer_always(R"({"response":[[196,"n196",true,"ONLINE"]]})"));
  const auto called = restore(std::nullopt);
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -32603);
  expect_finished(called.rpc_id);
  // The caller never learned of the port, so nobody else could give it back; the method has to do
  // so before it returns the error.
  EXPECT_EQ(ports_held_by(called.rpc_id), 0u);
}

// ---- an agent that never answers ----------------------------------------------------------------------

TEST_F(VmBackups, TheTimeOutReleasesWhatTheRequestHeldAndALateReplyChangesNothing) {
  // What the background finalizer needs in order to end a request itself. The test calls it
  // directly with a time-out as the reason and does not wait for one to pass.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
      .stores = stores(),
  };
  // Used by the send only. In the restore's round it serves to show that the VM stays unlocked.
  const std::int32_t vm = make_vm();
  const struct {
    const char* method;
    const char* agent_method;
    // A full success, the strongest case for a late reply: had the records survived, it would be
    // carried out.
    json late;
  } cases[] = {
      {"vm-backup-send", "backup-send", ok_send("late")},
      {"vm-backup-restore", "backup-receive", received_report()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Converted to std::string because comparing two const char* would compare their addresses and
    // not their text.
    const auto called = std::string(c.method) == "vm-backup-send"
                            ? send({{"vm_id", vm}, {"target_ip", "10.95.0.9"}, {"target_port", kPortMin}})
                            : restore(std::nullopt);
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // Copied while the record exists. The finalizer removes it, and the dataset's name is needed
    // afterwards to look for an import row.
    const json params = *vi(called.rpc_id)->params;
    ndd::db::entities::api_request::UnrepliedRequest row{
        .id = *ndd::core::Uuid::parse(called.rpc_id), .method = c.method, .params = std::nullopt, .sync_req = false,
        .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                              ndd::background::FinalizeReason::AgentTimeout));
    // -9706 is the outcome written for a request whose agent did not answer in time. From here on
    // it is final.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
    expect_finished(called.rpc_id);
    EXPECT_FALSE(locked(vm));
    EXPECT_EQ(ports_held_by(called.rpc_id), 0u);

    agent_answers(called.rpc_id, c.agent_method, c.late);
    // The late success does not overwrite the time-out, because with the job and the record gone
    // there is nothing left for the reply to be matched to.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
    EXPECT_TRUE(no_client_reply(called.rpc_id));
    // Only a restore's record has a target dataset. For it, the late report must not create an
    // import row for a request already given up.
    if (params.contains("target_dataset")) EXPECT_EQ(import_row(params.at("target_dataset")), "");
  }
}

// ---- the import area record ---------------------------------------------------------------------------

TEST(RestoreImportRecord, OnlyWhatFitsItsColumnsIsKept) {
  const std::string t = "zb/.ndmp/.vm_V4/restore_1";
  // Wraps `data` as the agent's result and keeps the address and pool fixed, so the cases vary
  // only in what the agent reported.
  const auto record = [&](json data) { return handlers::restore_import_record(t, "10.0.0.5", "zb", "19", {{"result", {{"data", data}}}}); };
  // Whatever does not fit is dropped without failing the record. Sizes: 10 + "5" + "x" gives 15,
  // and -9 with 4 gives 4. A disk must lie directly below the target, so sub/disk_1 and "disk_ x"
  // are left out. The guid 18446744073709551615, the largest unsigned 64-bit number, is kept
  // exactly as text. A description with 127 arrays inside its object is still kept, while one
  // nested 100,000 deep is not.
  const struct {
    const char* name;
    json data;
    json expected;  // the members beside dataset, local_ip, pool_name, pool_guid and GI_object
  } cases[] = {
      {"sizes summed when the dataset's is 0",
       {{"dataset_size", 0}, {"volumes", json::array({{{"size", 10}}, {{"size", "5"}}, {{"size", "x"}}})}},
       {{"full_size", 15}, {"disks", json::array()}}},
      {"the dataset's size as text", {{"dataset_size", "2048"}}, {{"full_size", 2048}, {"disks", json::array()}}},
      {"a negative volume size adds nothing", {{"volumes", json::array({{{"size", -9}}, {{"size", 4}}})}},
       {{"full_size", 4}, {"disks", json::array()}}},
      {"disks below the target only",
       {{"volumes", json::array({{{"name", t + "/disk_0"}}, {{"name", t + "/sub/disk_1"}}, {{"name", t + "/"}},
                                 {{"name", "other/disk_2"}}, {{"name", t + "/disk_ x"}}, {{"name", t + "/cfg"}}})}},
       {{"full_size", 0}, {"disks", json::array({{{"zvol", t + "/disk_0"}, {"guid", ""}}})}}},
      {"guids of digits only",
       {{"dataset_guid", "12a"}, {"snapshots", json::array({{{"guid", 7}}})}},
       {{"full_size", 0}, {"disks", json::array()}, {"snapshot_guid", "7"}}},
      {"a snapshot named as the target's or by its name",
       {{"dataset_guid", 18446744073709551615u}, {"snapshots", json::array({{{"name", t + "@s1"}, {"guid", "8"}}})}},
       {{"full_size", 0}, {"disks", json::array()}, {"guid", "18446744073709551615"}, {"snapshot", t + "@s1"},
        {"snapshot_guid", "8"}}},
      {"a snapshot named otherwise is left out", {{"snapshots", json::array({{{"name", "-o x"}}})}},
       {{"full_size", 0}, {"disks", json::array()}}},
      {"an empty snapshot list", {{"snapshots", json::array()}}, {{"full_size", 0}, {"disks", json::array()}}},
      {"a VM description that is no JSON", {{"vm_item", "{"}}, {{"full_size", 0}, {"disks", json::array()}}},
      {"a VM description that is no object", {{"vm_item", "[1]"}}, {{"full_size", 0}, {"disks", json::array()}}},
      {"a VM description given as an object", {{"vm_item", {{"id", 1}}}}, {{"full_size", 0}, {"disks", json::array()}}},
      {"a VM description", {{"vm_item", R"( {"id": 1} )"}}, {{"full_size", 0}, {"disks", json::array()}, {"vm", {{"id", 1}}}}},
      // 100,000 levels: copying or writing the record would run out of stack.
      {"a VM description nested deeper than a reply may be",
       {{"vm_item", R"({"id": 1, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"}},
       {{"full_size", 0}, {"disks", json::array()}}},
      {"a VM description nested as deep as a reply may be",
       {{"vm_item", R"({"id": )" + std::string(127, '[') + "1" + std::string(127, ']') + "}"}},
       {{"full_size", 0}, {"disks", json::array()},
        {"vm", json::parse(R"({"id": )" + std::string(127, '[') + "1" + std::string(127, ']') + "}")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json expected = c.expected;
    // The fixed members are added here and the whole objects compared. A member the function drops
    // must therefore be absent, not null or empty, while full_size and disks are present in each
    // case, as 0 and [] when nothing was reported.
    expected.update(json{{"dataset", t}, {"local_ip", "10.0.0.5"}, {"pool_name", "zb"}, {"pool_guid", "19"},
                         {"GI_object", "backup"}});
    EXPECT_EQ(record(c.data), expected);
  }
  // An address the inet column cannot hold is left to the column's default.
  EXPECT_EQ(handlers::restore_import_record(t, "node-7", "zb", "x", json::object()).at("local_ip"), "");
  // "x" is no number, so the pool's guid is left empty too. The reply here is an empty object,
  // without a result, and the record is built all the same.
  EXPECT_EQ(handlers::restore_import_record(t, "node-7", "zb", "x", json::object()).at("pool_guid"), "");
}

}  // namespace
}  // namespace vm_backup_test
