// A VM's disks end to end: the disk methods against a migrated database and the request stores,
// their commands taken by a storage agent (storage-queue-3710) and VM agents (node_3710, node_3711)
// played on the real broker, the cluster manager played over ZeroMQ (pool z37 runs on node 3710),
// and the agents' answers handed to the storage agents' and the VM agents' reply areas, which
// answer the client once. What each path leaves: the disk's rows, the VM's lock, the pending
// records, the journal row.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/vm_disk_set_label.hpp"
#include "methods/vm/vm_ratelimit_disk.hpp"
#include "methods/vm/vm_remove_disk.hpp"
#include "methods/vm/vms_add_disk.hpp"
#include "methods/vm/vms_disk_resize.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"
#include "support/agent_sim.hpp"
#include "support/grants.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/vm_stand.hpp"

namespace vm_disks_test {
namespace {

namespace vmm = ndd::methods::vm;
using nlohmann::json;

// Pool z37 names this node as its current node, so it takes the storage commands of that pool. It
// also takes the VM commands for a VM with no rhost of its own, which is why it is listed under
// both the VM nodes and the storage nodes of the stand.
constexpr std::int32_t kPoolNode = 3710;
// Has a VM agent but no storage agent. A VM reaches it only through rhost "3711", so a command
// that arrives here shows that the binding won over the pool's node.
constexpr std::int32_t kBoundNode = 3711;
constexpr std::int32_t kVdc = 371;        // quota 1000 GiB
constexpr std::int32_t kTightVdc = 372;   // quota 100 GiB, 99 used by its filler VM
// Seeded with role 3790 scoped to vDC 373. The tests put their VMs in vDCs 371 and 372 only, so
// this caller is refused for each VM it names, although the VM exists.
constexpr std::int32_t kScopedUser = 3791;
constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kMiB = 1048576;

// Set once by the suite's setup and not owned here. storage_commands dereferences it, so that
// helper can't be used before the setup has finished.
nivaro_test::AgentSim* storage_agent = nullptr;
// Incremented before use and not reset between tests, so the first VM, the quota filler, is 37101
// and later tests get fresh ids. The guids, dataset names and console ports are derived from the
// id; reusing one would collide with rows that earlier tests left.
std::int32_t last_vm = 37100;

// What make_vm writes, with defaults for a stopped, unlocked version 4 VM in pool z37. Tests
// override members by designated initializers, which must follow the declaration order, so a new
// member belongs where the existing initializers still compile.
struct Vm {
  std::int16_t hw_version = 4;
  bool locked = false;
  std::int32_t vdc = kVdc;
  // Goes to vm.status_map, while `wanted` goes to vm.machine. The two are separate because a
  // removal is refused by the observed status 3, whereas a rate limit chooses between the agent
  // and an immediate answer by the admin status.
  std::int32_t status = 1;       // the observed status
  std::int64_t disk_size = 10 * kGiB;
  // Text spliced into the SQL as a number. The dataset names keep their z37 prefix whatever pool
  // is chosen here, so pick a pool for its serving node or consuming flag, not for its names.
  const char* pool = "3700";
  std::int32_t wanted = 1;       // the admin status
  // Spliced in without quotes, so the default becomes an SQL NULL, meaning the VM is bound to no
  // node, and "3711" becomes a number.
  const char* rhost = "NULL";
};

// Who calls, and a change to the request's copy of the services.
struct Caller {
  // The grants alone decide what the caller may see in a direct call, so a scoped case has to
  // replace both the grants and the uid. Changing only the uid would leave the caller
  // unrestricted.
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
  // Lets one case lower a limit such as max_disk_size without touching the services that the other
  // cases use. Left empty, the request runs with the stand's own settings.
  std::function<void(ndd::services::Services&)> adjust = {};
};

// Fixture whose helpers are static, because the database, broker and agents are stood up once for
// the suite and shared by its tests. A test makes its own VMs, sends a request through one of the
// method helpers, reads the command with storage_commands or vm_commands, feeds the answer back
// with storage_answers or vm_agent_answers, and then checks rows, lock and records by the
// request's rpc_id. Rows stay behind between tests, so a check should name its own VM or compare a
// count taken just before.
class VmDisks : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    // Node 3712 is seeded as a node and serves pool z39, but appears in neither agent list.
    // Commands to it therefore have no queue to land in, which is how the tests provoke a failed
    // publish. The cluster answer is fixed: it reports z37 up on 3710 whatever is asked.
    vm_stand_up({.name = "vmdisk",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {kPoolNode, kBoundNode},
                 .storage_nodes = {kPoolNode},
                 .cluster = answer_always(R"({"response":[["zpool_z37",true,"up",3710]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (3710, 'n3710', '10.37.0.10', 68719476736, 32), (3711, 'n3711', '10.37.0.11', 68719476736, 32),
                       (3712, 'n3712', '10.37.0.12', 68719476736, 32);
                   -- Pool z38 is not consuming; pool z39 is served by node 3712, where no agent listens;
                   -- no node serves pool z40.
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, consuming) VALUES
                       (3700, 'z37', 3710, '10.0.37.1', 1, 1, true), (3800, 'z38', 3710, '10.0.38.1', 1, 1, false),
                       (3900, 'z39', 3712, '10.0.39.1', 1, 1, true), (4000, 'z40', NULL, '10.0.40.1', 1, 1, true);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c3710', 'freebsd-14-disk', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (371, 'v371', 100, 1000, 100), (372, 'v372', 100, 100, 100), (373, 'v373', 100, 1000, 100);
                   INSERT INTO management.a_role (id, name) VALUES (3790, 'disker');
                   INSERT INTO management.an_user (id, name, active) VALUES (3791, 'scoped', true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (3791, 3790);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (3791, 3790, 1, 373);
                 )",
                 .then = [] {
                   // Runs after the seed is in place, since make_vm refers to the seeded pool, vDC
                   // and OS profile. The filler's disk is 98 GiB; a test adds a 1 GiB disk in the
                   // same vDC to stand at 99 of 100.
                   storage_agent = storage_agent_of(kPoolNode);
                   // vDC 372 holds 99 GiB already.
                   const std::int32_t filler = make_vm({.vdc = kTightVdc, .disk_size = 98 * kGiB});
                   (void)filler;
                   return std::string();
                 }});
  }

  // VM 37101 has disk 3700037101. The value is beyond 32 bits, hence the LL literal, and it is
  // returned as text because the methods and the agents' messages carry guids as strings.
  static std::string disk_guid(std::int32_t vm) { return std::to_string(3700000000LL + vm); }

  // A VM of vDC `vdc` in pool z37 with its root dataset and one disk of `disk_size` bytes in slot 1
  // (10 to the agents), labelled "boot".
  static std::int32_t make_vm(const Vm& vm = {}) {
    // Taken before any insert, so a failing insert still uses up the number and the next VM can't
    // collide with half-written rows.
    const std::int32_t id = ++last_vm;
    // The placeholders are numbered, so the argument order matters: {5} is the observed status and
    // {9} the admin one, {1} the root dataset and {6} the disk. For VM 37101 the disk is named
    // z37/.vm_V4/000037101/disk_1 and the console port is 37101 - 37100 + 41000 = 41001. The disk
    // sequencer starts at 1, so the next disk drawn is number 2. The fixed modified time lets a
    // test see whether a path wrote it.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z37/.vm_V4/{0:09}', {7}, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, locked, disk_sequencer, rhost, created, modified)
          VALUES ({0}, {2}, 'vm{0}', {9}, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c3710', {3}, 2147483648, 2, {7}, {1}, 0,
                  true, {4}, 1, {10}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {5}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {0} - 37100 + 41000);
      INSERT INTO storage.dataset (guid, name, pool, type, volsize, ud_name)
          VALUES ({6}, 'z37/.vm_V4/{0:09}/disk_1', {7}, 3, {8}, 'boot');
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {6}, 10);
    )",
                     id, 3600000000LL + id, vm.vdc, vm.hw_version, vm.locked ? "true" : "false", vm.status,
                     disk_guid(id), vm.pool, vm.disk_size, vm.wanted, vm.rhost));
    return id;
  }

  // A NULL lock counts as unlocked. The cast gives "true" or "false", and the tests compare with
  // those words.
  static std::string locked(std::int32_t vm) {
    return scalar(fmt::format("SELECT coalesce(locked, false)::text FROM vm.machine WHERE id = {}", vm));
  }
  static std::string volsize(std::int32_t vm) {
    return scalar(fmt::format("SELECT volsize FROM storage.dataset WHERE guid = {}", disk_guid(vm)));
  }
  // Returned as the database prints it. The comparisons with "2023-11-14 22:13:20+00" need a
  // session that prints times in UTC; in another zone the untouched value would read differently
  // and the checks for a changed time would prove nothing.
  static std::string modified(std::int32_t vm) {
    return scalar(fmt::format("SELECT modified FROM vm.machine WHERE id = {}", vm));
  }

  // Grants holding a single vDC scope and nothing unrestricted. The role id matches the seeded
  // role of kScopedUser, so the grants and the user's rows in the database tell the same story.
  static ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 3790});
    return g;
  }

  // Calls a method's handler directly, without the router. decoded<P> puts the JSON decoding in
  // front of the handler, so malformed params come back as the call's own -32602 error and can
  // stand in the same tables as the handler's refusals.
  template <class P, class F>
  static Called run(const char* method, const json& params, const Caller& caller, F f) {
    return call_method(method, params,
                       {.grants = caller.grants, .caller = {.uid = caller.uid}, .adjust = caller.adjust},
                       decoded<P>(f));
  }
  // The VM's member is "id" here, although the validation message for it says "vm_id"; the other
  // four methods take "vm_id". Without a caller argument the request is unrestricted.
  static Called resize(const json& params, const Caller& caller = {}) {
    return run<vmm::VmsDiskResizeParams>("vms-disk-resize", params, caller, &vmm::vms_disk_resize);
  }
  static Called remove_disk(const json& params, const Caller& caller = {}) {
    return run<vmm::VmRemoveDiskParams>("vm-remove-disk", params, caller, &vmm::vm_remove_disk);
  }
  // The disk's member is "guid" in this method, not "disk_guid" as in the resize, removal and rate
  // limit.
  static Called set_label(const json& params, const Caller& caller = {}) {
    return run<vmm::VmDiskSetLabelParams>("vm-disk-set-label", params, caller, &vmm::vm_disk_set_label);
  }
  static Called ratelimit(const json& params, const Caller& caller = {}) {
    return run<vmm::VmRatelimitDiskParams>("vm-ratelimit-disk", params, caller, &vmm::vm_ratelimit_disk);
  }
  static Called add_disk(const json& params, const Caller& caller = {}) {
    return run<vmm::VmsAddDiskParams>("vms-add-disk", params, caller, &vmm::vms_add_disk);
  }

  // "<ud_name> <mbps_limit> <iops_limit>" of the VM's disk, "gone" without its dataset.
  static std::string disk_row(std::int32_t vm) {
    // Each column is coalesced because in SQL one NULL operand makes the whole concatenation NULL.
    // The fresh disk reads "boot - -", and one whose label was cleared reads "<null> - -".
    const std::string s = scalar(fmt::format(
        "SELECT coalesce(ud_name, '<null>') || ' ' || coalesce(mbps_limit::text, '-') || ' ' || "
        "coalesce(iops_limit::text, '-') FROM storage.dataset WHERE guid = {}",
        disk_guid(vm)));
    // An empty string can only mean that no row was found: an existing row yields at least the
    // separators and dashes, so a disk with an empty label reads " - -" and isn't mistaken for a
    // deleted one.
    return s.empty() ? "gone" : s;
  }
  // "<assignments> <on hold>" of the VM's disk.
  static std::string assignment(std::int32_t vm) {
    // Both columns are aggregates, so a row comes back even without an assignment. bool_or over no
    // rows is NULL, hence the coalesce: a deleted disk reads "0 false", a kept one "1 false" and a
    // hidden one "1 true".
    return scalar(fmt::format(
        "SELECT count(*) || ' ' || coalesce(bool_or(on_hold), false)::text FROM vm.disk_assignment WHERE disk_guid = {}",
        disk_guid(vm)));
  }
  // The request through the router and its route row, as the road hands it over, by an
  // unrestricted caller; its open journal row first.
  static nivaro_test::Routed routed(const ndd::jsonrpc::JsonRpcRequest& request) {
    journal_row(request.id.to_string(), request.method);
    // Uses the same services, stores and client queue as the direct calls, so the other helpers
    // can find this request's commands, records and replies by its id.
    return nivaro_test::route_as(request, nivaro_test::global_grants(),
                                 {.services = services(), .stores = stores(), .reply_to = client().queue()});
  }
  // The VM agents' commands for `rpc_id`, with their nodes.
  static std::vector<std::pair<std::int32_t, nivaro_test::AgentMessage>> vm_commands(const std::string& rpc_id) {
    return VmStand::commands(rpc_id);
  }
  // Callers pass only the result or error member; the id and version are filled in here. No method
  // is set, unlike in storage_answers.
  static void vm_agent_answers(const std::string& rpc_id, json reply) {
    reply["id"] = rpc_id;
    reply["jsonrpc"] = "2.0";
    // A fatal assertion ends only this helper, not the test that called it. The callers therefore
    // still check the client's replies, which would be missing if the delivery had failed. ASSERT
    // macros also require the helper to return void.
    ASSERT_TRUE(deliver(rpc_id, reply, {.area = &ndd::callbacks::vm::kArea}));
  }

  static std::vector<nivaro_test::AgentMessage> storage_commands(const std::string& rpc_id) {
    return VmStand::commands(*storage_agent, rpc_id);
  }
  // The storage agent's reply through the storage agents' reply area.
  static void storage_answers(const std::string& rpc_id, const std::string& method, json reply) {
    // `method` is the agent's command, which may differ from the client's method: a resize goes
    // out and comes back as "filesystems-set", while the pending record remembers it as
    // "vms-disk-resize".
    reply["id"] = rpc_id;
    reply["jsonrpc"] = "2.0";
    reply["method"] = method;
    ASSERT_TRUE(deliver(rpc_id, reply, {.area = &ndd::callbacks::storage::kArea}));
  }
  // Builds the answer with exactly three members, so comparing with it also proves that nothing
  // else, such as the agent's method, was passed on to the client.
  static json answer_with(const std::string& rpc_id, const char* member, json value) {
    return {{"id", rpc_id}, {"jsonrpc", "2.0"}, {member, std::move(value)}};
  }
  // The request's error, or what it answered.
  static std::string outcome(const Called& c) {
    // Any success reads "relayed", including one answered at once. A test that must tell the two
    // apart checks called.result->relayed() as well.
    if (c.result) return "relayed";
    return fmt::format("{} {}", code_of(c.result.error()), message_of(c.result.error()));
  }
  // Both stores must be empty for the id. A record left behind would let a late or repeated agent
  // reply act on the request again.
  static bool nothing_pending(const std::string& rpc_id) { return !job(rpc_id) && !vi(rpc_id); }

  // Refuses every write of `vm`'s modified time from now on (its lock may still change).
  static void pin_modified(std::int32_t vm) {
    // The exception aborts the statement and with it the transaction around it, so whatever was
    // written in the same transaction is undone too. The function and trigger carry the VM's id,
    // so pinning several VMs gives no name clash and other VMs are unaffected.
    exec(fmt::format(R"(
      CREATE FUNCTION vm.pin_modified_{0}() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN RAISE EXCEPTION 'vm {0} is pinned'; END $$;
      CREATE TRIGGER pin_modified_{0} BEFORE UPDATE ON vm.machine FOR EACH ROW
          WHEN (OLD.id = {0} AND NEW.modified IS DISTINCT FROM OLD.modified) EXECUTE FUNCTION vm.pin_modified_{0}();
    )",
                     vm));
  }
};

// ---- vms-disk-resize ------------------------------------------------------------------------------

TEST_F(VmDisks, AResizeGoesToThePoolsStorageAgentAndItsReplyWritesTheSizeAndAnswersOnce) {
  const std::int32_t vm = make_vm();
  // One MiB is the smallest growth the method accepts, so this also covers the lower edge of the
  // granularity check.
  const std::int64_t size = 10 * kGiB + kMiB;
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Debug);
  const auto called = resize({{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", size}});
  ASSERT_TRUE(called.result) << outcome(called);
  // 1 MiB is 1/1024 of a GiB, 0.0009765625, which prints as 0.000977 with six decimals.
  EXPECT_EQ(capture.with_message("vms-disk-resize: disk resize delta == 0.000977 GB").size(), 1u);
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;

  const auto sent = storage_commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "storage-queue-3710");
  EXPECT_EQ(sent[0].header("rpc_id"), rpc_id);
  // The whole body is compared, so an added, missing or renamed member fails here. The agent gets
  // the dataset's name and the new total size, not the growth.
  EXPECT_EQ(sent[0].json, (json{{"jsonrpc", "2.0"},
                                {"id", rpc_id},
                                {"method", "filesystems-set"},
                                {"params",
                                 {{"nodeId", 0},
                                  {"fs_name", fmt::format("z37/.vm_V4/{:09}/disk_1", vm)},
                                  {"properties", {{"volsize", size}}}}}}));
  const auto record = vi(rpc_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->method, "vms-disk-resize");
  EXPECT_EQ(record->vm_id, vm);
  // The request stores its params plus the disk's name, which the client did not send.
  EXPECT_EQ(record->params, (json{{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", size},
                                  {"disk_name", fmt::format("z37/.vm_V4/{:09}/disk_1", vm)}}));
  const auto pending = job(rpc_id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->method, "vms-disk-resize");
  // This flag is what entitles the reply to release the VM;
  // ADiskReplyLeavesALockItsRequestDidNotTake covers a request without it.
  EXPECT_TRUE(pending->vm_locked);
  EXPECT_EQ(locked(vm), "true");
  // The database still holds the old size. It is written only once the agent has confirmed the
  // growth, so a refusal needs nothing put back.
  EXPECT_EQ(volsize(vm), std::to_string(10 * kGiB));
  EXPECT_TRUE(no_client_reply(rpc_id));

  storage_answers(rpc_id, "filesystems-set", {{"result", {{"code", 1}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The agent's reply carried a method member, but the client's answer does not: a resize answer
  // is built anew, whereas a removal's reply is passed on as it came.
  EXPECT_EQ(answers[0], answer_with(rpc_id, "result", {{"code", 1}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(volsize(vm), std::to_string(size));
  EXPECT_NE(modified(vm), "2023-11-14 22:13:20+00");
  EXPECT_EQ(locked(vm), "false");
  EXPECT_TRUE(nothing_pending(rpc_id));
}

TEST_F(VmDisks, AResizeIsRefusedBeforeAnythingIsLockedOrSent) {
  const std::int32_t vm = make_vm();
  const std::int32_t other = make_vm();
  const std::int32_t old_vm = make_vm({.hw_version = 3});
  const std::int32_t held = make_vm({.locked = true});
  // With the 98 GiB filler this 1 GiB disk brings vDC 372 to 99 of its 100 GiB. It isn't locked
  // and has version 4, so only the quota can refuse it.
  const std::int32_t tight = make_vm({.vdc = kTightVdc, .disk_size = kGiB});
  const std::int64_t ten = 10 * kGiB;
  const std::string guid = disk_guid(vm);
  // Each case breaks one rule and keeps the rest valid, so its code names the check that fired.
  // For the quota, growing 1 GiB to 2.5 GiB adds 1.5 to the 99 in use, 100.5 against 100. For the
  // granularity, one size grows by a byte less than a MiB, and the other grows by far more but
  // ends one byte past a whole MiB.
  const struct Case {
    const char* name;
    std::int32_t vm;
    json params;
    std::string outcome;
    Caller caller = {};
  } cases[] = {
      {"id 0, an empty guid and size 0 together", vm, {{"id", 0}, {"disk_guid", ""}, {"size", 0}},
       "-32602 vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "disk_guid: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}]\n"
       "size: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"an array of two", vm, json::array({vm, guid}), "-32602 invalid length 2, expected struct Params with 3 elements"},
      {"a string id", vm, json::array({std::to_string(vm), guid, ten}),
       "-32602 invalid type: string \"" + std::to_string(vm) + "\", expected i32"},
      {"a guid that is no number", vm, {{"id", vm}, {"disk_guid", "abc"}, {"size", ten + kMiB}},
       "-78 DB error: Bad disk_guid: abc"},
      {"no such VM", vm, {{"id", 999999}, {"disk_guid", guid}, {"size", ten + kMiB}},
       "-7120 No VM with ID==999999 in users scope"},
      {"a VM outside the caller's vDCs", vm, {{"id", vm}, {"disk_guid", guid}, {"size", ten + kMiB}},
       fmt::format("-7120 No VM with ID=={} in users scope", vm), {.grants = vdc_grants(373), .uid = kScopedUser}},
      {"hardware version 3", old_vm, {{"id", old_vm}, {"disk_guid", disk_guid(old_vm)}, {"size", ten + kMiB}},
       "-7123 VM hardware version mesh"},
      {"another VM's disk", vm, {{"id", vm}, {"disk_guid", disk_guid(other)}, {"size", ten + kMiB}},
       fmt::format("-7124 vm_id {} has no disk {}", vm, disk_guid(other))},
      {"the same size", vm, {{"id", vm}, {"disk_guid", guid}, {"size", ten}},
       fmt::format("-7126 New disk size ({0} bytes) must be greater than current disk size ({0} bytes)", ten)},
      {"less than one MiB more", vm, {{"id", vm}, {"disk_guid", guid}, {"size", ten + kMiB - 1}},
       "-7127 Disk resize granularity is 1Mb (1048576 bytes)"},
      {"no whole MiB", vm, {{"id", vm}, {"disk_guid", guid}, {"size", 2 * ten + 1}},
       "-7127 Disk resize granularity is 1Mb (1048576 bytes)"},
      {"above the maximum", vm, {{"id", vm}, {"disk_guid", guid}, {"size", 20 * kGiB + kMiB}},
       "-7129 New disk size exceeds the configured maximum",
       {.adjust = [](ndd::services::Services& s) { s.cluster_options.max_disk_size = 20 * kGiB; }}},
      {"beyond the vDC's quota", tight,
       {{"id", tight}, {"disk_guid", disk_guid(tight)}, {"size", kGiB + kGiB + kGiB / 2}},
       "-7147 vDC storage quota depleted"},
      {"a locked VM", held, {{"id", held}, {"disk_guid", disk_guid(held)}, {"size", ten + kMiB}}, "-7128 VM is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case uses a VM that is locked from the start. The state is therefore compared with what
    // it was before the call, not with "false".
    const std::string before = locked(c.vm);
    const auto called = resize(c.params, c.caller);
    EXPECT_EQ(outcome(called), c.outcome);
    EXPECT_TRUE(storage_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
    EXPECT_EQ(locked(c.vm), before);
  }
  // At the maximum and exactly at the quota, the request goes.
  for (const auto& [id, size, caller] : {std::tuple{vm, 20 * kGiB, Caller{.adjust = [](ndd::services::Services& s) {
                                                        s.cluster_options.max_disk_size = 20 * kGiB;
                                                      }}},
                                         std::tuple{tight, 2 * kGiB, Caller{}}}) {
    // Both limits are inclusive. The first VM grows to 20 GiB under a 20 GiB maximum; the second
    // grows from 1 to 2 GiB, which makes 98 + 2 = 100 GiB, the whole quota. The refused cases
    // above left both disks at their first size, or these sums would not hold.
    const auto called = resize({{"id", id}, {"disk_guid", disk_guid(id)}, {"size", size}}, caller);
    EXPECT_EQ(outcome(called), "relayed");
    // The size reaches the database only through the agent's reply, so the reply has to be played
    // before the row is checked.
    storage_answers(called.rpc_id, "filesystems-set", {{"result", {{"code", 1}}}});
    EXPECT_EQ(volsize(id), std::to_string(size));
  }
}

TEST_F(VmDisks, AResizeTheAgentRefusesIsAnsweredWithItsErrorAndReleasesTheVm) {
  // An error object without members still gives the client a full error: a null code and the
  // message "unknown error". The journal can't hold a null code and gets 0.
  const struct Case {
    const char* name;
    json reply;
    json error;
    const char* process_result;
  } cases[] = {
      {"a code and a message", {{"error", {{"code", -100}, {"message", "no space"}}}},
       {{"code", -100}, {"message", "no space"}}, "-100"},
      {"neither", {{"error", json::object()}}, {{"code", nullptr}, {"message", "unknown error"}}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const auto called = resize({{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}});
    ASSERT_TRUE(called.result) << outcome(called);
    storage_answers(called.rpc_id, "filesystems-set", c.reply);
    const auto answers = client_replies(called.rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], answer_with(called.rpc_id, "error", c.error));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), c.process_result);
    // Nothing was written before the agent answered, so the old size simply remains, and the VM is
    // free for another try.
    EXPECT_EQ(volsize(vm), std::to_string(10 * kGiB));
    EXPECT_EQ(locked(vm), "false");
    EXPECT_TRUE(nothing_pending(called.rpc_id));
  }
}

// The size and the VM's modified time are one change: when the second cannot be written the
// first is not kept either, and the client learns storage and database disagree.
TEST_F(VmDisks, AResizeTheDatabaseCannotRecordKeepsNoHalfAndIsAFailureMesh) {
  const std::int32_t vm = make_vm();
  const auto called = resize({{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}});
  ASSERT_TRUE(called.result) << outcome(called);
  // Pinned only after the request was accepted, so the trigger meets the reply's write and not the
  // request's own work.
  pin_modified(vm);
  // The agent reports success, so the disk really has grown at the storage. From here a failed
  // write can't be answered as an ordinary refusal, hence the separate code -16050.
  storage_answers(called.rpc_id, "filesystems-set", {{"result", {{"code", 1}}}});
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0],
            answer_with(called.rpc_id, "error",
                        {{"code", -16050},
                         {"message", "The disk has been resized while size update at management has failed (failure mesh)"}}));
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-16050");
  EXPECT_EQ(volsize(vm), std::to_string(10 * kGiB));
  // The release still works because the trigger looks at the modified time alone, and unlocking
  // doesn't change that.
  EXPECT_EQ(locked(vm), "false");
  EXPECT_TRUE(nothing_pending(called.rpc_id));
}

// The request's records name the disk the reply resizes: one that is not the VM's stays as it is.
TEST_F(VmDisks, AResizeReplyNeverGrowsAnotherVmsDisk) {
  const std::int32_t vm = make_vm();
  const std::int32_t other = make_vm();
  const auto called = resize({{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}});
  ASSERT_TRUE(called.result) << outcome(called);
  // Points this request's pending record at a disk of another VM and stores it again under the
  // same rpc_id, so the reply finds a record whose VM and disk don't belong together.
  auto record = vi(called.rpc_id);
  ASSERT_TRUE(record);
  (*record->params)["disk_guid"] = disk_guid(other);
  store_vi(*record);
  storage_answers(called.rpc_id, "filesystems-set", {{"result", {{"code", 1}}}});
  EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
  // Neither disk changes: the other one isn't assigned to the record's VM, and the VM's own disk
  // is no longer named. The client is still answered once and the lock released, so a mismatch
  // doesn't leave the VM stuck.
  EXPECT_EQ(volsize(other), std::to_string(10 * kGiB));
  EXPECT_EQ(volsize(vm), std::to_string(10 * kGiB));
  EXPECT_EQ(locked(vm), "false");
}

// ---- vm-remove-disk -------------------------------------------------------------------------------

TEST_F(VmDisks, ARemovalGoesToThePoolsStorageAgentAndItsReplyDeletesTheDiskAndAnswersOnce) {
  // Both observed states count as stopped for a removal. Status 3 is refused in the test of
  // refusals below.
  for (const std::int32_t status : {1, 10}) {
    SCOPED_TRACE(status);
    const std::int32_t vm = make_vm({.status = status});
    const auto called = remove_disk({{"vm_id", vm}, {"disk_guid", disk_guid(vm)}});
    ASSERT_TRUE(called.result) << outcome(called);
    EXPECT_TRUE(called.result->relayed());
    const std::string& rpc_id = called.rpc_id;
    const auto sent = storage_commands(rpc_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].routing_key, "storage-queue-3710");
    EXPECT_EQ(sent[0].header("rpc_id"), rpc_id);
    // Unlike the resize command, this body has no "jsonrpc" member. It names the root dataset
    // beside the disk, both by guid and by name.
    EXPECT_EQ(sent[0].json, (json{{"id", rpc_id},
                                  {"method", "vm-remove-disk"},
                                  {"params",
                                   {{"vm_id", vm},
                                    {"disk_guid", disk_guid(vm)},
                                    {"disk_name", fmt::format("z37/.vm_V4/{:09}/disk_1", vm)},
                                    {"root_dataset", std::to_string(3600000000LL + vm)},
                                    {"root_dataset_name", fmt::format("z37/.vm_V4/{:09}", vm)}}}}));
    const auto record = vi(rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, "vm-remove-disk");
    // The record keeps the client's params unchanged; the pool's guid and name are stored in
    // fields of their own.
    EXPECT_EQ(record->params, (json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}}));
    EXPECT_EQ(record->pool_guid, "3700");
    EXPECT_EQ(record->pool_name, "z37");
    EXPECT_EQ(locked(vm), "true");

    const json reply = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vm-remove-disk"}, {"result", {{"code", 1}}}};
    storage_answers(rpc_id, "vm-remove-disk", reply);
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    // The agent's reply reaches the client member for member, its method included.
    EXPECT_EQ(answers[0], reply);
    EXPECT_EQ(journal(rpc_id, "process_result"), "1");
    // Dataset and assignment both have to go. A dataset left alone would still take up space in
    // the records, and an assignment left alone would point at a disk that no longer exists.
    EXPECT_EQ(disk_row(vm), "gone");
    EXPECT_EQ(assignment(vm), "0 false");
    EXPECT_NE(modified(vm), "2023-11-14 22:13:20+00");
    EXPECT_EQ(locked(vm), "false");
    EXPECT_TRUE(nothing_pending(rpc_id));
  }
}

// A disk a snapshot holds is only hidden, at once, whether the VM is locked or not.
TEST_F(VmDisks, AHeldDiskIsMarkedOnHoldAndAnsweredAtOnce) {
  for (const bool was_locked : {false, true}) {
    SCOPED_TRACE(was_locked);
    const std::int32_t vm = make_vm({.locked = was_locked});
    // The hold is a row in vm.disk_holds naming the disk. The VM's id serves as the snapshot id
    // too, which keeps it unique between the two rounds.
    exec(fmt::format("INSERT INTO vm.disk_holds (snap_id, vm_id, disk_guid) VALUES ({0}, {0}, {1})", vm, disk_guid(vm)));
    auto called = remove_disk({{"vm_id", vm}, {"disk_guid", disk_guid(vm)}});
    ASSERT_TRUE(called.result) << outcome(called);
    EXPECT_FALSE(called.result->relayed());
    // data() is called on an rvalue, so the result is moved out; that is why `called` isn't const
    // here and is read no further than its rpc_id afterwards.
    EXPECT_EQ(std::move(*called.result).data(),
              (json{{"message", fmt::format("disk {} has been removed", disk_guid(vm))}}));
    // The assignment stays and is only marked on hold, and the dataset row is untouched, so the
    // snapshot keeps the disk it refers to.
    EXPECT_EQ(assignment(vm), "1 true");
    EXPECT_EQ(disk_row(vm), "boot - -");
    // This path doesn't take the lock, so it must not release one either: a VM locked by another
    // operation is still locked afterwards.
    EXPECT_EQ(locked(vm), was_locked ? "true" : "false");
    EXPECT_TRUE(storage_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
  }
}

TEST_F(VmDisks, ARemovalIsRefusedBeforeAnythingIsLockedOrSent) {
  const std::int32_t vm = make_vm();
  const std::int32_t other = make_vm();
  const std::int32_t running = make_vm({.status = 3});
  const std::int32_t old_vm = make_vm({.hw_version = 3});
  // Breaks two rules at once, a pool that isn't consuming and a running VM. The expected -4433
  // pins the order in which they are checked.
  const std::int32_t idle_pool = make_vm({.status = 3, .pool = "3800"});
  const std::int32_t held = make_vm({.locked = true});
  // A disk of another VM and a VM outside the caller's scope both give -4420 with the same text,
  // so the caller can't tell from the answer which of the two it was.
  const struct Case {
    const char* name;
    std::int32_t vm;
    json params;
    std::string outcome;
    Caller caller = {};
  } cases[] = {
      {"vm_id 0 and an empty guid", vm, {{"vm_id", 0}, {"disk_guid", ""}},
       "-32602 vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "disk_guid: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}]"},
      {"an array of one", vm, json::array({vm}), "-32602 invalid length 1, expected struct Params with 2 elements"},
      {"a numeric guid", vm, {{"vm_id", vm}, {"disk_guid", 5}}, "-32602 invalid type: integer `5`, expected a string"},
      {"a guid that is no number", vm, {{"vm_id", vm}, {"disk_guid", "abc"}}, "-78 DB error: Bad disk_guid: abc"},
      {"another VM's disk", vm, {{"vm_id", vm}, {"disk_guid", disk_guid(other)}},
       fmt::format("-4420 No VM with ID=={} in users scope", vm)},
      {"a VM outside the caller's vDCs", vm, {{"vm_id", vm}, {"disk_guid", disk_guid(vm)}},
       fmt::format("-4420 No VM with ID=={} in users scope", vm), {.grants = vdc_grants(373), .uid = kScopedUser}},
      {"a pool not consuming, before the power state", idle_pool,
       {{"vm_id", idle_pool}, {"disk_guid", disk_guid(idle_pool)}}, "-4433 Pool of VM isn't in consuming state"},
      {"hardware version 3", old_vm, {{"vm_id", old_vm}, {"disk_guid", disk_guid(old_vm)}},
       "-4423 v3 VM has no ability to remove disk"},
      {"a running VM", running, {{"vm_id", running}, {"disk_guid", disk_guid(running)}},
       fmt::format("-4424 vm id=={} must be stopped in order to remove disk", running)},
      {"a locked VM", held, {{"vm_id", held}, {"disk_guid", disk_guid(held)}}, "-4430 VM is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = locked(c.vm);
    const auto called = remove_disk(c.params, c.caller);
    EXPECT_EQ(outcome(called), c.outcome);
    EXPECT_TRUE(storage_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
    EXPECT_EQ(locked(c.vm), before);
    // A refused removal must not have touched the row of the disk either, neither its label nor
    // its limits.
    EXPECT_EQ(disk_row(c.vm), "boot - -");
  }
}

TEST_F(VmDisks, ARemovalTheAgentRefusesKeepsTheDiskAndReleasesTheVm) {
  const std::int32_t vm = make_vm();
  const auto called = remove_disk({{"vm_id", vm}, {"disk_guid", disk_guid(vm)}});
  ASSERT_TRUE(called.result) << outcome(called);
  // The error member is null. Its presence alone makes the reply a refusal, so the disk is kept;
  // with no code to read, the journal gets 0. Testing the member's value instead would take this
  // reply for a success and delete the disk.
  const json reply = {{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"method", "vm-remove-disk"}, {"error", nullptr}};
  storage_answers(called.rpc_id, "vm-remove-disk", reply);
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], reply);
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "0");
  EXPECT_EQ(disk_row(vm), "boot - -");
  EXPECT_EQ(assignment(vm), "1 false");
  EXPECT_EQ(locked(vm), "false");
  EXPECT_TRUE(nothing_pending(called.rpc_id));
}

// The request's records name the disk the reply deletes: another VM's dataset stays.
TEST_F(VmDisks, ARemovalReplyNeverDeletesAnotherVmsDataset) {
  const std::int32_t vm = make_vm();
  const std::int32_t other = make_vm();
  const auto called = remove_disk({{"vm_id", vm}, {"disk_guid", disk_guid(vm)}});
  ASSERT_TRUE(called.result) << outcome(called);
  // The request was valid for its own disk, and only the stored record is altered before the
  // agent's success arrives. It shows that the deletion is tied to the VM as well as to the guid:
  // otherwise the other VM would lose its dataset.
  auto record = vi(called.rpc_id);
  ASSERT_TRUE(record);
  (*record->params)["disk_guid"] = disk_guid(other);
  store_vi(*record);
  storage_answers(called.rpc_id, "vm-remove-disk", {{"result", {{"code", 1}}}});
  EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
  EXPECT_EQ(disk_row(other), "boot - -");
  EXPECT_EQ(assignment(other), "1 false");
  EXPECT_EQ(locked(vm), "false");
}

// ---- What a command that cannot go out leaves ----------------------------------------------------

// Pool z39 is served by node 3712, whose agents do not listen: the publish fails, the lock the
// request took goes and so do its records. A removal in pool z40, which no node serves, fails the
// same way before anything is sent.
TEST_F(VmDisks, ACommandThatCannotGoOutReleasesTheLockAndLeavesNoRecord) {
  const struct Case {
    const char* name;
    // The helpers are static members, so their addresses are plain function pointers and fit in
    // one table with the same signature.
    Called (*call)(const json&, const Caller&);
    // A function and not a finished value, because the VM is made inside the loop and its id isn't
    // known when the table is built. The lambdas capture nothing, which lets them convert to
    // pointers.
    json (*params)(std::int32_t vm);
    // Chooses where the failure comes from: pool 3900 leads to node 3712, pool 4000 has no node at
    // all, and rhost 3712 sends the rate limit of a VM wanted running to a node without an agent.
    Vm vm;
    const char* message_starts;
    const char* row_after = "boot - -";  // a rate limit written before the command stays
  } cases[] = {
      {"vms-disk-resize", &resize,
       [](std::int32_t vm) { return json{{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}}; },
       {.pool = "3900"}, "Failed to publish to storage queue storage-queue-3712"},
      {"vm-remove-disk", &remove_disk,
       [](std::int32_t vm) { return json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}}; }, {.pool = "3900"},
       "Failed to publish to storage queue storage-queue-3712"},
      {"vm-remove-disk, no node serving the pool", &remove_disk,
       [](std::int32_t vm) { return json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}}; }, {.pool = "4000"},
       "DB error: node not found for pool 4000"},
      {"vms-add-disk", &add_disk, [](std::int32_t vm) { return json{{"vm_id", vm}, {"size", kGiB}}; },
       {.pool = "3900"}, "Failed to publish to storage queue storage-queue-3712"},
      {"vm-ratelimit-disk", &ratelimit,
       [](std::int32_t vm) { return json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}, {"mbps_limit", 50}}; },
       {.wanted = 3, .rhost = "3712"}, "Failed to publish", "boot 50 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    // Default arguments are not part of a function pointer's type, so the caller has to be given
    // here; {} is the unrestricted one.
    const auto called = c.call(c.params(vm), {});
    ASSERT_FALSE(called.result);
    // Only the start is compared, as the rest of a publishing error depends on what the broker
    // library reports.
    EXPECT_TRUE(message_of(called.result.error()).starts_with(c.message_starts)) << message_of(called.result.error());
    EXPECT_EQ(locked(vm), "false");
    EXPECT_TRUE(nothing_pending(called.rpc_id));
    // The disk itself must be as it was, with one exception: the rate limit reads "boot 50 -"
    // because the limit is saved before the command is sent and isn't taken back.
    EXPECT_EQ(disk_row(vm), c.row_after);
  }
}

// An unlock that fails on the way out is said so; the answer is still the publisher's.
TEST_F(VmDisks, AnUnlockThatFailsOnTheWayOutIsLogged) {
  const std::int32_t vm = make_vm({.pool = "3900"});
  // The trigger fires only when a set lock is cleared. The request can therefore still take the
  // lock, and only the release on its error path raises.
  exec(fmt::format(R"(
    CREATE FUNCTION vm.pin_lock_{0}() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'lock pinned'; END $$;
    CREATE TRIGGER pin_lock_{0} BEFORE UPDATE ON vm.machine FOR EACH ROW
        WHEN (OLD.id = {0} AND OLD.locked AND NOT NEW.locked) EXECUTE FUNCTION vm.pin_lock_{0}();
  )",
                   vm));
  // Created after the setup and limited to errors, so the captured events come from the request
  // below.
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Error);
  const auto called = resize({{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}});
  ASSERT_FALSE(called.result);
  EXPECT_TRUE(message_of(called.result.error()).starts_with("Failed to publish to storage queue")) << outcome(called);
  // Ends with the colon and a space; the database's own message follows, so the events are matched
  // by prefix.
  const std::string line = fmt::format("vms-disk-resize: unlock_vm failed on error path vm_id={}: ", vm);
  bool logged = false;
  for (const auto& e : capture.events()) logged = logged || e.message.starts_with(line);
  EXPECT_TRUE(logged);
  // The pending records are dropped even though the unlock failed: the two clean-ups don't depend
  // on each other.
  EXPECT_TRUE(nothing_pending(called.rpc_id));
}

// A reply releases only a lock its request took: a VM another operation locked stays locked.
TEST_F(VmDisks, ADiskReplyLeavesALockItsRequestDidNotTake) {
  const struct Case {
    const char* stored;
    const char* reply_method;
    json (*params)(std::int32_t vm);
  } cases[] = {
      {"vms-disk-resize", "filesystems-set",
       [](std::int32_t vm) { return json{{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}}; }},
      {"vm-remove-disk", "vm-remove-disk",
       [](std::int32_t vm) { return json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}}; }},
      {"vms-add-disk", "vms-add-disk", [](std::int32_t vm) { return json{{"vm_id", vm}, {"size", kGiB}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Locked from the start, standing for another operation's lock.
    const std::int32_t vm = make_vm({.locked = true});
    const std::string rpc_id = open_request(c.stored);
    // Only this record is stored and no job, and the job is where vm_locked is kept. The reply
    // therefore finds the request and can answer it, but nothing says that the request took the
    // lock.
    store_vi(ndd::stores::ViRecord{.rpc_id = rpc_id, .method = c.stored, .vm_id = vm, .params = c.params(vm),
                                   .jobs_required = 1});
    // A refusal is enough here, since it would release the lock just as a success does. It also
    // spares the disk data that an added disk's success would need.
    storage_answers(rpc_id, c.reply_method, {{"error", {{"code", -1}, {"message", "no"}}}});
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
    EXPECT_EQ(locked(vm), "true");
    EXPECT_TRUE(nothing_pending(rpc_id));
  }
}

// ---- Through the router ---------------------------------------------------------------------------

// Each method by its name through the router and its route row: a relaying one sends its command
// to its agent and leaves the client's answer to the agent's reply; a stopped VM's rate limit is
// answered at once.
TEST_F(VmDisks, EachMethodIsReachedThroughItsRouteRow) {
  // Which agent should get the command, and so which reply area has to answer it. None means that
  // the request is complete when the router returns.
  enum class Agent { None, Storage, Vm };
  const struct Case {
    const char* method;
    json (*params)(std::int32_t vm);
    // The default admin status is 1, so the rate limit is answered at once. The label goes to the
    // VM's agent without regard to that.
    Vm vm;
    Agent agent;
    const char* command;  // the agent's command, or the routed data's message without one
  } cases[] = {
      {"vms-disk-resize",
       [](std::int32_t vm) { return json{{"id", vm}, {"disk_guid", disk_guid(vm)}, {"size", 11 * kGiB}}; }, {},
       Agent::Storage, "filesystems-set"},
      {"vm-remove-disk", [](std::int32_t vm) { return json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}}; }, {},
       Agent::Storage, "vm-remove-disk"},
      {"vms-add-disk", [](std::int32_t vm) { return json{{"vm_id", vm}, {"size", kGiB}}; }, {}, Agent::Storage,
       "vms-add-disk"},
      {"vm-disk-set-label",
       [](std::int32_t vm) { return json{{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", "routed"}}; },
       {.status = 3}, Agent::Vm, "vm-set"},
      {"vm-ratelimit-disk",
       [](std::int32_t vm) { return json{{"vm_id", vm}, {"disk_guid", disk_guid(vm)}, {"iops_limit", 7}}; }, {},
       Agent::None, "Ratelimit has been set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::int32_t vm = make_vm(c.vm);
    const auto& request = nivaro_test::kept_request(c.method, c.params(vm));
    const std::string rpc_id = request.id.to_string();
    const auto out = routed(request);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->result->at("code"), 1);
    // The router has to report the relay itself, because the result's code is 1 in both cases and
    // can't tell whether an answer is still to come.
    EXPECT_EQ(out->relayed, c.agent != Agent::None);
    if (c.agent == Agent::None) {
      EXPECT_EQ(out->result->at("data"), (json{{"message", c.command}}));
      EXPECT_TRUE(nothing_pending(rpc_id));
      // No command went out, so there is no agent's reply to play and no lock to wait for.
      continue;
    }
    EXPECT_EQ(out->result->at("data"), (json{{"message", "relayed"}}));
    EXPECT_TRUE(no_client_reply(rpc_id));
    // A refusal suits all four relaying methods: it needs no data of theirs and ends each request
    // with one answer, no lock and no records.
    const json refused = {{"error", {{"code", -1}, {"message", "no"}}}};
    if (c.agent == Agent::Storage) {
      const auto sent = storage_commands(rpc_id);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].json.value("method", ""), c.command);
      storage_answers(rpc_id, c.command, refused);
    } else {
      const auto sent = vm_commands(rpc_id);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].second.json.value("method", ""), c.command);
      vm_agent_answers(rpc_id, refused);
    }
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
    EXPECT_EQ(locked(vm), "false");
    EXPECT_TRUE(nothing_pending(rpc_id));
  }
}

// ---- vm-disk-set-label ----------------------------------------------------------------------------

TEST_F(VmDisks, ALabelIsWrittenAtOnceToldToTheVmsAgentAndKeptWhenItAgrees) {
  const std::int32_t vm = make_vm({.status = 3});
  const auto called = set_label({{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", "data"}});
  ASSERT_TRUE(called.result) << outcome(called);
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  // The row already carries the new label although the agent hasn't answered. That is the reverse
  // of a resize, which waits, and it is why this method needs a way to put the old value back.
  EXPECT_EQ(disk_row(vm), "data - -");
  EXPECT_NE(modified(vm), "2023-11-14 22:13:20+00");
  // No lock is taken for a label. Another request may therefore change it before the agent
  // answers, which the record below allows for.
  EXPECT_EQ(locked(vm), "false");

  const auto sent = vm_commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  // The VM has no rhost, so the command goes to the node that serves its pool.
  EXPECT_EQ(sent[0].first, kPoolNode);
  const json& body = sent[0].second.json;
  EXPECT_EQ(body["method"], "vm-set");
  EXPECT_EQ(body["id"], rpc_id);
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["params"]["id"], vm);
  EXPECT_EQ(body["params"].size(), 2u);
  // Fatal, because the next lines index the first disk; on an empty list they would read an
  // element that isn't there.
  ASSERT_EQ(body["params"]["item"]["disks"].size(), 1u) << body.dump();
  EXPECT_EQ(body["params"]["item"]["disks"][0]["label"], "data");
  EXPECT_EQ(body["params"]["item"]["disks"][0]["guid"], disk_guid(vm));
  const auto record = vi(rpc_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->method, "vm-disk-set-label");
  // prev_setting holds what an undo needs: "boot" is the value to put back, and "data" is the
  // value this request applied, so a label changed by someone else since then can be recognised
  // and left alone.
  EXPECT_EQ(record->params,
            (json{{"vm_id", vm},
                  {"guid", disk_guid(vm)},
                  {"label", "data"},
                  {"prev_setting", {{"kind", "disk_label"}, {"guid", disk_guid(vm)}, {"prev", "boot"}, {"applied", "data"}}}}));
  EXPECT_EQ(record->pool_guid, "3700");
  ASSERT_TRUE(job(rpc_id));
  EXPECT_FALSE(job(rpc_id)->vm_locked);

  vm_agent_answers(rpc_id, {{"result", {{"code", 1}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The agent sent only a code, but the client's result also gets an empty data object.
  EXPECT_EQ(answers[0], answer_with(rpc_id, "result", {{"code", 1}, {"data", json::object()}}));
  EXPECT_EQ(disk_row(vm), "data - -");
  EXPECT_TRUE(nothing_pending(rpc_id));
}

TEST_F(VmDisks, ALabelTheAgentRefusesIsPutBackAndANullLabelClearsIt) {
  const std::int32_t vm = make_vm();
  auto called = set_label({{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", nullptr}});
  ASSERT_TRUE(called.result) << outcome(called);
  // A null label is stored as SQL NULL, shown as "<null>". It isn't the same as the empty text,
  // which a later test stores as a label of its own.
  EXPECT_EQ(disk_row(vm), "<null> - -");
  EXPECT_EQ((*vi(called.rpc_id)->params)["label"], nullptr);
  vm_agent_answers(called.rpc_id, {{"error", {{"code", -5}, {"message", "busy"}}}});
  EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
  // The refusal restores "boot" from the record, although the request had already cleared the
  // label in the database.
  EXPECT_EQ(disk_row(vm), "boot - -");
}

// A command that cannot go out puts the label back (unless another request changed it since) and
// leaves no pending record; the VM's modified time keeps the write.
TEST_F(VmDisks, ALabelWhoseCommandCannotGoOutIsPutBackAndLeavesNoRecord) {
  // Binding the VM to node 3712, where no agent listens, makes the publish fail after the label
  // has been written.
  const std::int32_t vm = make_vm({.rhost = "3712"});
  const auto called = set_label({{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", "data"}});
  ASSERT_FALSE(called.result);
  EXPECT_TRUE(message_of(called.result.error()).starts_with("Failed to publish")) << outcome(called);
  EXPECT_EQ(disk_row(vm), "boot - -");
  EXPECT_NE(modified(vm), "2023-11-14 22:13:20+00");
  EXPECT_TRUE(nothing_pending(called.rpc_id));
  EXPECT_TRUE(vm_commands(called.rpc_id).empty());
}

// A label that cannot be put back is said so, naming the VM and the disk; the answer is still the
// publisher's.
TEST_F(VmDisks, ALabelThatCannotBePutBackIsLogged) {
  const std::int32_t vm = make_vm({.rhost = "3712"});
  // The trigger looks for the old label being written. Changing "boot" to "data" passes, and only
  // putting "boot" back raises, so the request gets as far as its undo before it fails.
  exec(fmt::format(R"(
    CREATE FUNCTION storage.pin_label_{0}() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'label pinned'; END $$;
    CREATE TRIGGER pin_label_{0} BEFORE UPDATE ON storage.dataset FOR EACH ROW
        WHEN (OLD.guid = {1} AND NEW.ud_name = 'boot') EXECUTE FUNCTION storage.pin_label_{0}();
  )",
                   vm, disk_guid(vm)));
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Error);
  const auto called = set_label({{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", "data"}});
  ASSERT_FALSE(called.result);
  EXPECT_TRUE(message_of(called.result.error()).starts_with("Failed to publish")) << outcome(called);
  // The new label stays because the undo was refused. The log line below is then the only trace
  // that database and agent may disagree, so it has to name both the VM and the disk.
  EXPECT_EQ(disk_row(vm), "data - -");
  const std::string line = fmt::format("REVERT_SETTING: vm-disk-set-label revert failed vm_id={} guid={}: ", vm, disk_guid(vm));
  bool logged = false;
  for (const auto& e : capture.events()) logged = logged || e.message.starts_with(line);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(nothing_pending(called.rpc_id));
}

TEST_F(VmDisks, ALabelIsRefusedBeforeAnythingIsWritten) {
  const std::int32_t vm = make_vm();
  const std::int32_t other = make_vm();
  std::string two_byte;
  // Each character takes two bytes in UTF-8, so 64 of them make 128 bytes, the first length
  // refused. Counted in characters the label would pass, so this case proves that bytes are
  // counted.
  for (int i = 0; i < 64; ++i) two_byte += "\xc3\xa9";
  // Decoding comes first with -32602, and the method's own checks follow with their codes. A
  // missing label and a null label differ: the first is refused, while the second is valid and
  // clears the label.
  const struct Case {
    const char* name;
    json params;
    std::string outcome;
    Caller caller = {};
  } cases[] = {
      {"no label member", {{"vm_id", vm}, {"guid", disk_guid(vm)}}, "-32602 missing field `label`"},
      {"a numeric label", {{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", 5}}, "-32602 expected string or null"},
      {"a boolean guid", {{"vm_id", vm}, {"guid", true}, {"label", "x"}},
       "-32602 invalid type: boolean `true`, expected a string or a number"},
      {"an array of two", json::array({vm, disk_guid(vm)}),
       "-32602 invalid length 2, expected struct Params with 3 elements"},
      {"vm_id 0 and an empty guid", {{"vm_id", 0}, {"guid", ""}, {"label", "x"}},
       "-32602 vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "guid: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}]"},
      {"a guid that is no number", {{"vm_id", vm}, {"guid", "abc"}, {"label", "x"}}, "-4048 Bad guid param: abc"},
      {"128 bytes", {{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", std::string(128, 'a')}},
       "-4047 Bad label param length"},
      {"64 two-byte characters", {{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", two_byte}},
       "-4047 Bad label param length"},
      {"another VM's disk", {{"vm_id", vm}, {"guid", disk_guid(other)}, {"label", "x"}},
       fmt::format("-4030 No VM with ID=={} in users scope", vm)},
      {"a VM outside the caller's vDCs", {{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", "x"}},
       fmt::format("-4030 No VM with ID=={} in users scope", vm), {.grants = vdc_grants(373), .uid = kScopedUser}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = set_label(c.params, c.caller);
    EXPECT_EQ(outcome(called), c.outcome);
    EXPECT_TRUE(vm_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
    EXPECT_EQ(disk_row(vm), "boot - -");
    // The other VM's disk is checked in each round too, since one case names it directly and must
    // not relabel it.
    EXPECT_EQ(disk_row(other), "boot - -");
    EXPECT_EQ(modified(vm), "2023-11-14 22:13:20+00");
  }
  // 127 bytes, the empty text and a guid given as a number are taken.
  const std::int32_t numeric = make_vm();
  // 127 bytes is the longest label accepted, one short of the refused 128. The row for the empty
  // text starts with a space because nothing stands before the first separator. The numeric guid
  // goes to a VM of its own, whose label is still "boot" until then.
  for (const auto& [params, row] :
       {std::pair{json{{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", std::string(127, 'a')}},
                  std::string(127, 'a') + " - -"},
        std::pair{json{{"vm_id", vm}, {"guid", disk_guid(vm)}, {"label", ""}}, std::string(" - -")},
        std::pair{json{{"vm_id", numeric}, {"guid", 3700000000LL + numeric}, {"label", "n"}}, std::string("n - -")}}) {
    const auto called = set_label(params);
    ASSERT_TRUE(called.result) << outcome(called);
    EXPECT_EQ(disk_row(params["vm_id"].get<std::int32_t>()), row);
    // Confirms each label, so that no request is left pending when the same VM is labelled again
    // in the next round.
    vm_agent_answers(called.rpc_id, {{"result", {{"code", 1}}}});
  }
}

// ---- vm-ratelimit-disk ----------------------------------------------------------------------------

TEST_F(VmDisks, ARateLimitOfARunningVmGoesToItsAgentWhichReleasesTheLock) {
  // The admin status 3 is what sends the limit to an agent; the observed status keeps its default
  // of 1 in both cases. The first case leaves iops_limit out, while the second gives mbps_limit as
  // null.
  const struct Case {
    const char* name;
    Vm vm;
    json limits;
    std::int32_t node;
    const char* row_after;
  } cases[] = {
      {"through the pool's node", {.wanted = 3}, {{"mbps_limit", 100}}, kPoolNode, "boot 100 -"},
      {"to the node it is bound to", {.wanted = 3, .rhost = "3711"}, {{"mbps_limit", nullptr}, {"iops_limit", 50}},
       kBoundNode, "boot - 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    // Gives the disk a limit to begin with, so that each outcome shows a write: 7 becomes 100 in
    // the first case, and the null of the second clears it to "-". Starting from no limit, a null
    // that was ignored would look the same as one that was applied.
    exec(fmt::format("UPDATE storage.dataset SET mbps_limit = 7 WHERE guid = {}", disk_guid(vm)));
    json params = c.limits;
    params["vm_id"] = vm;
    params["disk_guid"] = disk_guid(vm);
    const auto called = ratelimit(params);
    ASSERT_TRUE(called.result) << outcome(called);
    EXPECT_TRUE(called.result->relayed());
    EXPECT_EQ(disk_row(vm), c.row_after);
    // The limits are already in the database, but the VM stays locked until its agent has
    // answered.
    EXPECT_EQ(locked(vm), "true");
    const auto sent = vm_commands(called.rpc_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, c.node);
    json body = sent[0].second.json;
    EXPECT_EQ(body["method"], "vm-ratelimit-disk");
    json item = body["params"]["item"];
    // The pool's members appear only in a command sent through the pool's node; for a bound VM the
    // item goes without them.
    EXPECT_EQ(item.contains("pool"), c.node == kPoolNode) << item.dump();
    EXPECT_EQ(item.contains("pool_name"), c.node == kPoolNode);
    // The item is taken out so that the remaining params can be compared exactly, which also shows
    // that a limit the client left out isn't sent as null.
    body["params"].erase("item");
    json expected = c.limits;
    expected["vm_id"] = vm;
    expected["disk_guid"] = disk_guid(vm);
    expected["slot"] = 10;
    // Copied before node_id is added and then stripped of the slot, because the record keeps just
    // what the client sent. The slot, and the node for a bound VM, are added for the agent alone.
    json stored = expected;
    stored.erase("slot");
    if (c.node == kBoundNode) expected["node_id"] = kBoundNode;
    EXPECT_EQ(body["params"], expected);
    EXPECT_EQ(vi(called.rpc_id)->params, stored);
    EXPECT_TRUE(job(called.rpc_id)->vm_locked);

    vm_agent_answers(called.rpc_id, {{"result", {{"code", 1}}}});
    EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
    EXPECT_EQ(locked(vm), "false");
    // The agent's success changes nothing more in the row: the limits written before the command
    // are final.
    EXPECT_EQ(disk_row(vm), c.row_after);
    EXPECT_TRUE(nothing_pending(called.rpc_id));
  }
}

TEST_F(VmDisks, ARateLimitOfAStoppedVmIsSetAndAnsweredAtOnce) {
  // Both admin states take the short path: the limit is only stored, with no lock, command or
  // record.
  for (const std::int32_t wanted : {0, 1}) {
    SCOPED_TRACE(wanted);
    const std::int32_t vm = make_vm({.wanted = wanted});
    // The negative limit is stored as it was given; the row checked below reads "boot - -3".
    auto called = ratelimit({{"vm_id", vm}, {"disk_guid", disk_guid(vm)}, {"iops_limit", -3}});
    ASSERT_TRUE(called.result) << outcome(called);
    EXPECT_EQ(std::move(*called.result).data(), (json{{"message", "Ratelimit has been set"}}));
    EXPECT_EQ(disk_row(vm), "boot - -3");
    EXPECT_NE(modified(vm), "2023-11-14 22:13:20+00");
    EXPECT_EQ(locked(vm), "false");
    EXPECT_TRUE(vm_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
  }
}

TEST_F(VmDisks, ARateLimitIsRefusedBeforeAnythingIsWritten) {
  // Wanted running, so that a limit slipping past the checks would lock the VM and send a command,
  // and the checks below would notice.
  const std::int32_t vm = make_vm({.wanted = 3});
  const std::int32_t other = make_vm();
  const std::int32_t old_vm = make_vm({.hw_version = 3, .wanted = 3});
  const std::int32_t held = make_vm({.locked = true, .wanted = 3});
  // Several cases fix an order. The bad guid is reported although no limit is given either, and a
  // VM that doesn't exist gets -7321 where one outside the caller's scope gets -7320. A whole
  // number written as 10.0 is still refused, since only JSON integers are taken, and too many
  // elements get another message than too few.
  const struct Case {
    const char* name;
    std::int32_t vm;
    json params;
    std::string outcome;
    Caller caller = {};
  } cases[] = {
      {"an array of one", vm, json::array({vm}), "-32602 invalid length 1, expected struct Params with 4 elements"},
      {"an array of five", vm, json::array({vm, disk_guid(vm), 1, 2, 3}),
       "-32602 invalid length 5, expected fewer elements in array"},
      {"a fraction", vm, {{"vm_id", vm}, {"disk_guid", disk_guid(vm)}, {"mbps_limit", 10.0}},
       "-32602 invalid type: floating point `10.0`, expected i32"},
      {"vm_id 0 and an empty guid", vm, {{"vm_id", 0}, {"disk_guid", ""}},
       "-32602 vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "disk_guid: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}]"},
      {"a guid that is no number, before the limits", vm, {{"vm_id", vm}, {"disk_guid", "abc"}},
       "-7322 Bad disk_guid param: abc"},
      {"no limit", vm, {{"vm_id", vm}, {"disk_guid", disk_guid(vm)}}, "-7318 mbps_limit and/or iops_limit must be defined"},
      {"no such VM", vm, {{"vm_id", 999999}, {"disk_guid", disk_guid(vm)}, {"mbps_limit", 1}},
       "-7321 VM id==999999 doesn't exists"},
      {"another VM's disk", vm, {{"vm_id", vm}, {"disk_guid", disk_guid(other)}, {"mbps_limit", 1}},
       fmt::format("-7325 vm_id=={} has no disk with guid=={}", vm, disk_guid(other))},
      {"a VM outside the caller's vDCs", vm, {{"vm_id", vm}, {"disk_guid", disk_guid(vm)}, {"mbps_limit", 1}},
       fmt::format("-7320 No VM with ID=={} in users scope", vm), {.grants = vdc_grants(373), .uid = kScopedUser}},
      {"hardware version 3", old_vm, {{"vm_id", old_vm}, {"disk_guid", disk_guid(old_vm)}, {"mbps_limit", 1}},
       "-7323 VM with hardware version == 3 can't be managed via v4 method"},
      {"a locked VM", held, {{"vm_id", held}, {"disk_guid", disk_guid(held)}, {"mbps_limit", 1}}, "-7328 VM is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = locked(c.vm);
    const auto called = ratelimit(c.params, c.caller);
    EXPECT_EQ(outcome(called), c.outcome);
    EXPECT_TRUE(vm_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
    EXPECT_EQ(locked(c.vm), before);
    EXPECT_EQ(disk_row(c.vm), "boot - -");
  }
}

// ---- vms-add-disk ---------------------------------------------------------------------------------

TEST_F(VmDisks, ADiskIsAddedByThePoolsStorageAgentAndItsReplyRecordsIt) {
  const std::int32_t vm = make_vm();
  // Fills the agents' slots 11 and 13 beside the boot disk in 10. The first free one is then 12,
  // which proves that the gap is used and not the slot after the highest.
  exec(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z37/x', 3700, 3, 1073741824),
        ({2}, 'z37/y', 3700, 3, 1073741824);
    INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {1}, 11), ({0}, {2}, 13);
  )",
                   vm, 3800000000LL + vm, 3900000000LL + vm));
  // Only the logical sector size is given; the command below carries 4096 for the physical one
  // too.
  const auto called = add_disk({{"vm_id", vm},
                                {"size", 10 * kGiB},
                                {"sector_size", {{"logical", 4096}}},
                                {"iops_limit", 1000},
                                {"label", "data"}});
  ASSERT_TRUE(called.result) << outcome(called);
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  const auto sent = storage_commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "storage-queue-3710");
  // Slots are numbered from 10 for the agent and from 1 for the client, so client slot 3 is sent
  // as 12. The sequence is 2 because the VM's counter stood at 1. The label and the limits are not
  // sent: they wait in the record until the reply.
  EXPECT_EQ(sent[0].json, (json{{"jsonrpc", "2.0"},
                                {"method", "vms-add-disk"},
                                {"id", rpc_id},
                                {"params",
                                 {{"id", vm},
                                  {"pool_name", "z37"},
                                  {"pool", "3700"},
                                  {"root_dataset", std::to_string(3600000000LL + vm)},
                                  {"root_dataset_name", fmt::format("z37/.vm_V4/{:09}", vm)},
                                  {"sequence", 2},
                                  {"size", 10 * kGiB},
                                  {"slot", 12},
                                  {"ssl", 4096},
                                  {"ssp", 4096}}}}));
  // Holds the slot in the client's numbering, and mbps_limit as an explicit null although the
  // client left it out. The reply takes the label and the limits from here, as the agent doesn't
  // know them.
  EXPECT_EQ(vi(rpc_id)->params, (json{{"vm_id", vm}, {"size", 10 * kGiB}, {"slot", 3}, {"ssl", 4096}, {"ssp", 4096},
                                      {"iops_limit", 1000}, {"mbps_limit", nullptr}, {"label", "data"},
                                      {"sequence", 2}}));
  EXPECT_EQ(locked(vm), "true");
  // Puts a result in the cache so that its removal can be seen at the end. Without it the last
  // check would pass on a cache that had been empty all along.
  stores().check_results().cache_config_check_result(vm, {.status = "match"});

  const std::string guid = std::to_string(3950000000LL + vm);
  storage_answers(rpc_id, "vms-add-disk",
                  {{"result",
                    {{"code", 1},
                     {"data",
                      {{"guid", guid},
                       {"name", "z37/new"},
                       {"pool", "3700"},
                       {"size", std::to_string(10 * kGiB)},
                       {"sector_size", {{"logical", 4096}, {"physical", 4096}}},
                       {"slot", 12}}}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The client's view differs from the agent's: the size arrives as text and leaves as a number,
  // slot 12 becomes 3, the label is added, and the dataset's name and pool are left out.
  EXPECT_EQ(answers[0]["result"]["data"],
            (json{{"guid", guid}, {"size", 10 * kGiB}, {"sector_size", {{"logical", 4096}, {"physical", 4096}}},
                  {"slot", 3}, {"label", "data"}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  // The row joins both sources: name, pool, size and sector size as in the agent's reply, limits
  // and label from the stored request. The dash stands for the limit nobody set.
  EXPECT_EQ(scalar(fmt::format("SELECT name || ' ' || pool || ' ' || type || ' ' || volsize || ' ' || sector_logical "
                               "|| ' ' || iops_limit || ' ' || coalesce(mbps_limit::text, '-') || ' ' || ud_name "
                               "FROM storage.dataset WHERE guid = {}",
                               guid)),
            fmt::format("z37/new 3700 3 {} 4096 1000 - data", 10 * kGiB));
  // The database keeps the agents' numbering, so the slot is 12 here and not the 3 told to the
  // client.
  EXPECT_EQ(scalar(fmt::format("SELECT machine_id || ' ' || slot FROM vm.disk_assignment WHERE disk_guid = {}", guid)),
            fmt::format("{} 12", vm));
  EXPECT_EQ(locked(vm), "false");
  EXPECT_TRUE(nothing_pending(rpc_id));
  // Its next configuration check asks the agent again.
  EXPECT_FALSE(stores().check_results().check_result_cache_get(vm));
}

TEST_F(VmDisks, ADiskTheAgentRefusesIsNotRecordedAndReleasesTheVm) {
  const std::int32_t vm = make_vm();
  const auto called = add_disk({{"vm_id", vm}, {"size", kGiB}});
  ASSERT_TRUE(called.result) << outcome(called);
  stores().check_results().cache_config_check_result(vm, {.status = "match"});
  // Counted after the request was sent, so an unchanged number means that the refused reply added
  // no dataset.
  const std::string disks = scalar("SELECT count(*) FROM storage.dataset");
  const json reply = {{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-add-disk"},
                      {"error", {{"code", -3500}, {"message", "no room"}}}};
  storage_answers(called.rpc_id, "vms-add-disk", reply);
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], reply);
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-3500");
  EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset"), disks);
  EXPECT_EQ(locked(vm), "false");
  // The VM's disks did not change, so the cached check result is still valid and is kept. Only a
  // disk that was recorded drops it.
  EXPECT_TRUE(stores().check_results().check_result_cache_get(vm));
  EXPECT_TRUE(nothing_pending(called.rpc_id));
}

TEST_F(VmDisks, ADiskIsRefusedByItsChecksAndOnlyTheSequenceNumberStaysDrawn) {
  const std::int32_t vm = make_vm();
  const std::int32_t full = make_vm();
  // Four more disks in slots 11 to 14, with the boot disk in 10, fill the five a VM can have. The
  // id times ten plus 1 to 4 gives each disk a guid of its own.
  exec(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize)
        SELECT 3800000000 + {0} * 10 + s, 'z37/f' || s, 3700, 3, 1073741824 FROM generate_series(1, 4) s;
    INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot)
        SELECT {0}, 3800000000 + {0} * 10 + s, 10 + s FROM generate_series(1, 4) s;
  )",
                   full));
  const std::int32_t old_vm = make_vm({.hw_version = 3});
  const std::int32_t held = make_vm({.locked = true});
  // 98 GiB of the filler and 1 GiB here leave at most 1 GiB of the quota free, so the 2 GiB asked
  // for below can't fit.
  const std::int32_t tight = make_vm({.vdc = kTightVdc, .disk_size = kGiB});
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xc3\xa9";
  // Some cases break two rules to fix their order. A logical size of 1024 is reported before the
  // physical 7, and a full VM is told that it has no free slot although slot 1 was asked for and
  // is taken. Slots 0 and 6 lie on either side of the range 1 to 5 and have different codes.
  const struct Case {
    const char* name;
    std::int32_t vm;
    json params;
    std::string outcome;
    // Set for the locked VM alone. The sequence number is drawn after the other checks and before
    // the lock is tried, so a refusal by the lock has already used it up.
    bool draws = false;  // the VM's sequence number was drawn
    Caller caller = {};
  } cases[] = {
      {"an array of one", vm, json::array({vm}), "-32602 invalid length 1, expected struct Params with 7 elements"},
      {"sector sizes of one element", vm, {{"vm_id", vm}, {"size", kGiB}, {"sector_size", json::array({512})}},
       "-32602 invalid length 1, expected struct SectorSize with 2 elements"},
      {"size 0", vm, {{"vm_id", vm}, {"size", 0}},
       "-32602 size: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"below 1 GiB", vm, {{"vm_id", vm}, {"size", kGiB - 1}}, "-3408 Minimal size of new disk is 1GB"},
      {"above the maximum", vm, {{"vm_id", vm}, {"size", 2 * kGiB + 4096}}, "-3409 New disk size exceeds 2TB",
       false, {.adjust = [](ndd::services::Services& s) { s.cluster_options.max_disk_size = 2 * kGiB; }}},
      {"a logical sector of 1024", vm, {{"vm_id", vm}, {"size", kGiB}, {"sector_size", {{"logical", 1024}, {"physical", 7}}}},
       "-3421 logical sector size value neither 512 nor 4096"},
      {"no multiple of the physical sector", vm, {{"vm_id", vm}, {"size", kGiB + 512}},
       "-3411 disk size value should be multiple of physical sector size value"},
      {"physical smaller than logical", vm,
       {{"vm_id", vm}, {"size", kGiB}, {"sector_size", {{"logical", 4096}, {"physical", 512}}}},
       "-3412 Logical sector size (4096) should be smaller or equal to physical sector size (512)"},
      {"mbps_limit 100000", vm, {{"vm_id", vm}, {"size", kGiB}, {"mbps_limit", 100000}}, "-3413 disk has bad mbps_limit value"},
      {"iops_limit -1", vm, {{"vm_id", vm}, {"size", kGiB}, {"iops_limit", -1}}, "-3414 disk has bad iops_limit value"},
      {"64 two-byte characters", vm, {{"vm_id", vm}, {"size", kGiB}, {"label", two_byte}}, "-3415 disk has bad label length"},
      {"no such VM", vm, {{"vm_id", 999999}, {"size", kGiB}}, "-3420 No VM with ID==999999 in users scope"},
      {"a VM outside the caller's vDCs", vm, {{"vm_id", vm}, {"size", kGiB}},
       fmt::format("-3420 No VM with ID=={} in users scope", vm), false, {.grants = vdc_grants(373), .uid = kScopedUser}},
      {"hardware version 3", old_vm, {{"vm_id", old_vm}, {"size", kGiB}},
       "-3423 VM v3 should be upgraded first in order to add disk"},
      {"five disks", full, {{"vm_id", full}, {"size", kGiB}, {"slot", 1}}, "-3430 There is no free disk slots"},
      {"slot 0", vm, {{"vm_id", vm}, {"size", kGiB}, {"slot", 0}}, "-3443 a disk slot 0 is out of range 1..5"},
      {"slot 6", vm, {{"vm_id", vm}, {"size", kGiB}, {"slot", 6}}, "-3442 a disk slot 6 is out of range 1..5"},
      {"an occupied slot", vm, {{"vm_id", vm}, {"size", kGiB}, {"slot", 1}}, "-3445 Slot 1 occupied already"},
      {"beyond the vDC's quota", tight, {{"vm_id", tight}, {"size", 2 * kGiB}}, "-3447 vDC storage quota depleted"},
      {"a locked VM", held, {{"vm_id", held}, {"size", kGiB}}, "-3448 VM is locked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = locked(c.vm);
    // Read before the call, because the number may move during it.
    const std::string sequence = scalar(fmt::format("SELECT disk_sequencer FROM vm.machine WHERE id = {}", c.vm));
    const auto called = add_disk(c.params, c.caller);
    EXPECT_EQ(outcome(called), c.outcome);
    EXPECT_TRUE(storage_commands(called.rpc_id).empty());
    EXPECT_TRUE(nothing_pending(called.rpc_id));
    EXPECT_EQ(locked(c.vm), before);
    // For the locked VM 1 becomes 2 and stays so. A skipped number does no harm, whereas handing
    // one out twice could give two disks the same name.
    EXPECT_EQ(scalar(fmt::format("SELECT disk_sequencer FROM vm.machine WHERE id = {}", c.vm)),
              c.draws ? std::to_string(std::stoi(sequence) + 1) : sequence);
  }
}

// The reply decides what the database records: nothing under guid 0, nothing when the insert
// fails, each answered -16051 "Failure mesh" with the lock released.
TEST_F(VmDisks, ADiskTheDatabaseCannotRecordIsAFailureMesh) {
  // One VM serves all four cases. That works only because each failure releases the lock and
  // records no disk, which leaves slot 11 free for the next round.
  const std::int32_t vm = make_vm();
  // The guid of another VM's boot disk, already present in storage.dataset. The row can't be
  // inserted a second time, so this case fails in the database and not on the form of the guid.
  const std::string taken = disk_guid(make_vm());
  const struct Case {
    const char* name;
    json data;
  } cases[] = {
      {"no guid", {{"name", "z37/a"}, {"pool", "3700"}, {"size", kGiB}, {"slot", 11}}},
      {"guid 0", {{"guid", "0"}, {"name", "z37/a"}, {"pool", "3700"}, {"size", kGiB}, {"slot", 11}}},
      {"a guid that is no number", {{"guid", "x1"}, {"name", "z37/a"}, {"pool", "3700"}, {"size", kGiB}, {"slot", 11}}},
      {"a guid another disk has", {{"guid", taken}, {"name", "z37/a"}, {"pool", "3700"}, {"size", kGiB}, {"slot", 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disks = scalar("SELECT count(*) FROM storage.dataset");
    const auto called = add_disk({{"vm_id", vm}, {"size", kGiB}});
    ASSERT_TRUE(called.result) << outcome(called);
    // The agent reports success each time, so the disk may exist at the storage while the database
    // can't record it. That is why the answer is a failure of its own and not the agent's result.
    storage_answers(called.rpc_id, "vms-add-disk", {{"result", {{"code", 1}, {"data", c.data}}}});
    const auto answers = client_replies(called.rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], answer_with(called.rpc_id, "error", {{"code", -16051}, {"message", "Failure mesh"}}));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-16051");
    EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset"), disks);
    // The one assignment left is the boot disk's. With the unchanged dataset count it shows that
    // neither half of the new disk was kept.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.disk_assignment WHERE machine_id = {}", vm)), "1");
    EXPECT_EQ(locked(vm), "false");
    EXPECT_TRUE(nothing_pending(called.rpc_id));
  }
}

}  // namespace
}  // namespace vm_disks_test
