// vms-suspend, vms-resume, vms-suspend-pool and vms-resume-pool end to end: the method against a
// migrated database and the request stores, its command taken by VM agents played on the real
// broker (node queues node_86 and node_87; node 88 has none), the cluster manager played over
// ZeroMQ (pool z86 runs on node 86), and the agent's answer handed to the VM agents' reply area,
// which answers the client once. What each leaves behind: the VM's wanted state and binding, its
// lock, the pending records, the journal row.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/vm/area.hpp"
#include "core/runtime/task_group.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/suspend_common.hpp"
#include "methods/vm/vms_resume.hpp"
#include "methods/vm/vms_resume_pool.hpp"
#include "methods/vm/vms_suspend.hpp"
#include "methods/vm/vms_suspend_pool.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/held_table.hpp"
#include "support/reply_stand.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace suspend_resume_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
using ndd::error::DispatcherError;
using nlohmann::json;

constexpr const char* kExchange = nivaro_test::VmStand::kVmExchange;
// Node 86 owns pool z86 in both places the tests feed: the storage.pool row's current_node and the
// cluster manager's service list. A VM with no rhost is commanded here, and its item then carries
// pool and pool_name and no node_id goes along.
constexpr std::int32_t kPoolNode = 86;
// Node 87 is the target once a VM's rhost or a caller's node_id points away from the pool's node.
// Commands to it add node_id and leave pool and pool_name out of the item.
constexpr std::int32_t kBoundNode = 87;
// Node 88 is a node row without an agent queue.

std::int32_t last_vm = 900;
// frame() copies this flag when a call is prepared, so a case has to set it before calling call();
// a later change has no effect on a request already built.
bool feature_on = true;

// A VM of pool z86: wanted `status` and binding, observed `observed`, in vDC `vdc`.
struct Vm {
  // Wanted status as stored in vm.machine: the tests use 1 for a stopped VM, 3 for a running one
  // and 11 for a suspended one. Suspend accepts 3 and writes 11; resume accepts 11 and writes 3.
  std::int32_t status = 3;
  std::int32_t observed = 3;
  // rhost and last_node are pasted unquoted into the INSERT, so the text NULL becomes an SQL NULL
  // and "87" a number. Tests tell the two apart by the first letter, N.
  const char* rhost = "NULL";
  const char* last_node = "NULL";
  // False makes the VM a virtio-blk one, which may resume on its pool's node but is refused with
  // -15152 when another node is named.
  bool nvme = true;
  // Together with create_completed = false, the value 7 makes the unfinished Windows guest, which
  // has resume rules of its own: a named remote node is refused, and without a named node a usable
  // node must exist.
  std::int32_t os_type = 2;
  bool create_completed = true;
  // vDC 8 has room for 100 cores. vDC 10 is seeded with a quota of 1 core while make_vm gives a VM
  // 2, so resuming a VM there runs into the quota.
  std::int32_t vdc = 8;
};

// Fixture for all the database and broker tests here. It makes VMs with chosen states, reads back
// what a request left in vm.machine, builds callers with different grants, and sends a request
// through the method's own parameter decoding. Delivery of the agent's answer and the lookup of
// records, commands and client replies are used from VmStand.
class SuspendResume : public nivaro_test::VmStand {
 protected:
  // Runs once for the suite, so its rows are shared by the tests and must not be changed by one of
  // them. The seeded pool, profile and vDC ids are the ones make_vm refers to, and the 88 node
  // rows are what makes node 88 a valid node_id and 89 one too many.
  static void SetUpTestSuite() {
    // Only 86 and 87 are listed as vm_nodes, so a command for node 88 finds no queue although its
    // row exists. The address of n87 is stored with a /24 mask on purpose of comparison: the
    // commands must show it as plain 10.87.0.1.
    vm_stand_up({.name = "susres",
                 .handler = &ndd::callbacks::vm::handle_vi_reply,
                 .vm_nodes = {kPoolNode, kBoundNode},
                 .cluster = answer_always(R"({"response":[["zpool_z86",true,"up",86]]})"),
                 // Nodes 1..85 fill the cluster up to the agents' nodes: a named node is counted.
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores)
                       SELECT g, 'f' || g, ('10.200.0.' || g)::inet, 68719476736, 32 FROM generate_series(1, 85) g;
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (86, 'n86', '10.86.0.1', 68719476736, 32), (87, 'n87', '10.87.0.1/24', 68719476736, 32),
                       (88, 'n88', '10.88.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
                       VALUES (8600, 'z86', 86, '10.0.0.86', 1, 1, '10.9.0.86');
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b87', 'freebsd-14-sr', 1, 2, 1, 2, 30, 5, 'active',
                               true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (8, 'eight', 100, 1000, 100), (9, 'nine', 100, 1000, 100), (10, 'tight', 100, 1000, 1);
                 )"});
  }
  // feature_on is a global and outlives a test. An ASSERT that leaves a loop early in a
  // feature-off case would otherwise hand false to the next test, whose calls would then be
  // refused.
  void SetUp() override {
    VmStand::SetUp();
    feature_on = true;
  }

  // Inserts a VM with all the rows its agent command is built from and returns its id. Every key
  // derives from the fresh id, so VMs don't collide: id 901 gets root dataset 8700901 at
  // z86/.vm/000000901, disk 8800901 and console port 21901.
  static std::int32_t make_vm(const Vm& vm = {}) {
    const std::int32_t id = ++last_vm;
    // Order matters for rows that refer to others: the root dataset comes before the machine, and
    // the machine and disk before the assignment. created and modified get a fixed moment in 2023,
    // so a later write that touches modified shows up in wanted().
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z86/.vm/{0:09}', 8600, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, last_node, create_completed, created, modified)
          VALUES ({0}, {2}, 'vm{0}', {3}, {4}, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b87', 4, 2147483648, 2, 8600, {1}, 0,
                  {5}, {6}, {7}, {8}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {9}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {10});
      INSERT INTO storage.dataset (guid, name, pool, type, volsize)
          VALUES ({11}, 'z86/.vm_V4/{0:09}/disk_000000001', 8600, 3, 1073741824);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {11}, 10);
    )",
                     id, 8700000 + id, vm.vdc, vm.status, vm.os_type, vm.nvme, vm.rhost, vm.last_node,
                     vm.create_completed, vm.observed, 21000 + id, 8800000 + id));
    return id;
  }
  // "status rhost last_node modified" of the VM (what a speculative write changes), NULL as "-".
  static std::string wanted(std::int32_t vm) {
    // In SQL, NULL joined with text gives NULL, so without coalesce a VM with no rhost would blank
    // the whole string. modified is included so that even a write which is undone afterwards can
    // be noticed; the lock is left out because another request may hold it.
    return scalar(fmt::format("SELECT status || ' ' || coalesce(rhost::text, '-') || ' ' || "
                              "coalesce(last_node::text, '-') || ' ' || modified FROM vm.machine WHERE id = {}",
                              vm));
  }
  // "status rhost last_node locked" of the VM, NULL as "-".
  static std::string binding(std::int32_t vm) {
    // Casting a boolean to text gives "true" or "false", and left(..., 1) cuts it to the t or f
    // the expected strings end with. A NULL lock counts as not locked. For example, a running VM
    // bound to 87 and locked reads "3 87 87 t".
    return scalar(fmt::format("SELECT status || ' ' || coalesce(rhost::text, '-') || ' ' || "
                              "coalesce(last_node::text, '-') || ' ' || left(coalesce(locked, false)::text, 1) "
                              "FROM vm.machine WHERE id = {}",
                              vm));
  }
  static std::string locked(std::int32_t vm) {
    return scalar(fmt::format("SELECT left(coalesce(locked, false)::text, 1) FROM vm.machine WHERE id = {}", vm));
  }

  static ndd::auth::CallerGrants global_grants() { return nivaro_test::FrameSetup::unrestricted_grants(); }
  // Scoped to vDC 9 only (the VMs are in vDC 8 or 10).
  static ndd::auth::CallerGrants elsewhere_grants() {
    // A caller with these grants doesn't see the VMs at all, so the methods answer as if the VM
    // did not exist (-15010 or -15110) instead of denying access.
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = 9, .role_id = 2});
    return g;
  }
  // Every VM visible, but its grants scoped to vDC 9 only.
  static ndd::auth::CallerGrants unrestricted_vdc9_grants() {
    // Being global gets this caller past the visibility lookup, but the grant on the VM's vDC is
    // still missing. That is what separates -403 "Access denied" from the "No VM" answer given to
    // elsewhere_grants().
    ndd::auth::CallerGrants g = elsewhere_grants();
    g.is_global = true;
    return g;
  }
  // Scoped to vDC 8.
  static ndd::auth::CallerGrants vdc8_grants() {
    // Covers the vDC the test VMs live in by default, yet the pool methods refuse it with -403: a
    // pool command reaches beyond one vDC, so a scoped caller may not give it.
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = 8, .role_id = 2});
    return g;
  }

  // Runs body(ctx) for a request of `method` on a loop of its own until the body and every task
  // it left to the services' task group have ended; the request's rpc_id (with its journal row).
  template <class Body>
  static std::string with_frame(const std::string& method, Body body,
                                const ndd::auth::CallerGrants& grants = global_grants()) {
    // The inner coroutine holds body by reference. This works because run_request comes back only
    // after the body has ended, so body, a parameter of this function, is still alive at every
    // resumption.
    return run_request(method, std::nullopt, frame(grants),
                       [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest&)
                           -> asio::awaitable<void> { co_await body(ctx); });
  }
  // The caller's grants, and the suspend-resume feature as the test left it.
  static nivaro_test::FrameSetup frame(const ndd::auth::CallerGrants& grants) {
    // The flag is captured by value under the name on, which fixes the setting for this request;
    // the adjustment then writes it into the services' cluster options.
    return {.grants = grants,
            .adjust = [on = feature_on](ndd::services::Services& svc) { svc.cluster_options.suspend_resume = on; }};
  }

  // The method called as the router would: params decoded by the method's record.
  static Called call(const std::string& method, const json& params,
                     const ndd::auth::CallerGrants& grants = global_grants()) {
    // The method name is captured by value, so the handler doesn't depend on the caller's string.
    // The decoded request comes from call_method, unlike in dispatch(), which builds one itself.
    return call_method(method, params, frame(grants),
                       [method](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest& request) {
                         return dispatch_request(ctx, method, request);
                       });
  }
  static asio::awaitable<ndd::frame::MethodResult> dispatch(ndd::frame::RouteContext& ctx,
                                                                 const std::string& method, const json& params) {
    const auto request = ndd::jsonrpc::JsonRpcRequest::create(method, params);
    // Awaiting here, instead of returning the inner awaitable, keeps the local request alive in
    // this coroutine's frame: dispatch_request takes it by reference and the method may suspend
    // many times before it is done with it.
    co_return co_await dispatch_request(ctx, method, request);
  }
  // Not a coroutine itself: it picks the method and hands back its awaitable, so ctx and request
  // must outlive the await done by the caller.
  static asio::awaitable<ndd::frame::MethodResult> dispatch_request(ndd::frame::RouteContext& ctx,
                                                                         const std::string& method,
                                                                         const ndd::jsonrpc::JsonRpcRequest& request) {
    if (method == "vms-suspend") return run_decoded<vmm::VmsSuspendParams>(&vmm::vms_suspend, ctx, request);
    if (method == "vms-resume") return run_decoded<vmm::VmsResumeParams>(&vmm::vms_resume, ctx, request);
    if (method == "vms-suspend-pool")
      return run_decoded<vmm::VmsSuspendPoolParams>(&vmm::vms_suspend_pool, ctx, request);
    // Any name that matched none of the three above ends up here, so a mistyped method name in a
    // test would run vms-resume-pool.
    return run_decoded<vmm::VmsResumePoolParams>(&vmm::vms_resume_pool, ctx, request);
  }

  // The one command of `rpc_id`, checked as the VM agents take it: on their exchange, to the
  // node's queue, JSON, persistent, answered on the dispatcher's reply queue, no headers.
  static json command_to(const std::string& rpc_id, std::int32_t node) {
    // A count other than one is reported and answered with a JSON null, since gtest's ASSERT
    // macros can't be used in a function that returns a value. Callers that read fields first
    // assert that the result is an object.
    auto got = commands(rpc_id);
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return nullptr;
    const auto& [to, m] = got[0];
    EXPECT_EQ(to, node);
    EXPECT_EQ(m.exchange, kExchange);
    EXPECT_EQ(m.routing_key, fmt::format("node_{}", node));
    EXPECT_EQ(m.properties.reply_to, services().config.amqp_queue_prefix + "2dispatcher");
    EXPECT_EQ(m.properties.content_type, "application/json");
    EXPECT_EQ(m.properties.delivery_mode, 2);
    // An absent header table and an empty one are both accepted, as they mean the same to the
    // receiving agent.
    EXPECT_TRUE(!m.properties.headers || m.properties.headers->empty());
    return m.json;
  }
  // nlohmann::json keeps object members sorted by name, so the list comes out in alphabetical
  // order whatever order the sender used. Expected lists must be written that way too, as in
  // "item", "node_id".
  static json keys(const json& object) {
    json out = json::array();
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }
};


// data is spelled json::object() because plain braces would give null, and the client's reply is
// compared with an empty object.
const json kOk = {{"result", {{"code", 1}, {"data", json::object()}}}};
// The fixed message lets a test recognise the agent's own error in the client's reply. Whether the
// code means failure is up to the reply area: some codes are turned into a success.
json agent_error(std::int32_t code) { return {{"error", {{"code", code}, {"message", "agent says no"}}}}; }

// Checks the name rule alone, without a database or broker. The bad names sit right at the edges:
// one digit, four digits, a capital Z, a letter among the digits, and a space before or after.
TEST(PoolName, IsZAndTwoOrThreeDigits) {
  for (const char* good : {"z01", "z86", "z123"}) EXPECT_TRUE(vmm::suspend::is_pool_name(good)) << good;
  for (const char* bad : {"", "z", "z1", "z1234", "Z01", "pool1", "z0a", " z01", "z01 "})
    EXPECT_FALSE(vmm::suspend::is_pool_name(bad)) << bad;
}

// ---- vms-suspend ----------------------------------------------------------------------------------

TEST_F(SuspendResume, SuspendLocksWritesRelaysAndItsReplyFinishesIt) {
  struct Case {
    const char* name;
    json params;  // "vm_id" set to the VM's id; an array's first element too
    Vm vm;
    std::int32_t node;
    json reply;
    bool client_error;
    const char* after;  // "status rhost last_node locked" once the reply is in
  };
  // The first row's extra parameter x must be ignored. In the second the agent refuses with
  // -15099, so status 11 goes back to 3 while rhost and last_node stay 87. In the third, -15053
  // still counts as done: the client gets a result and the VM stays at 11.
  const Case cases[] = {
      {"served by its pool's node; suspended", {{"x", 1}}, {.last_node = "86"}, kPoolNode, kOk, false, "11 - 86 f"},
      {"bound to another node, by position; refused: running again", json::array({0}),
       {.rhost = "87", .last_node = "87"}, kBoundNode, agent_error(-15099), true, "3 87 87 f"},
      {"already suspended says the agent: a success", {}, {}, kPoolNode, agent_error(-15053), false, "11 - - f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    json params = c.params;
    // The 0 in a positional case is just a place for the id, known only now. A case with empty
    // params holds a JSON null, which turns into an object when "vm_id" is assigned.
    if (params.is_array()) params[0] = vm;
    else params["vm_id"] = vm;
    const auto called = call("vms-suspend", params);
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_TRUE(called.result->relayed());
    // Read while the agent's answer is still outstanding: the new status is already stored and the
    // lock held, but the binding is untouched. The second case gives "11 87 87 t", the third "11 -
    // - t".
    EXPECT_EQ(binding(vm), fmt::format("11 {} {} t", c.vm.rhost[0] == 'N' ? "-" : c.vm.rhost,
                                       c.vm.last_node[0] == 'N' ? "-" : c.vm.last_node));

    const json sent = command_to(called.rpc_id, c.node);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(keys(sent), json::array({"id", "jsonrpc", "method", "params"}));
    EXPECT_EQ(sent.at("id"), called.rpc_id);
    EXPECT_EQ(sent.at("jsonrpc"), "2.0");
    EXPECT_EQ(sent.at("method"), "vms-suspend");
    const json& item = sent.at("params").at("item");
    EXPECT_EQ(item.at("id"), vm);
    // The two kinds of command differ in shape: one to the VM's bound node names that node and
    // shows its address as the vnc host, one to the pool's node describes the pool inside the item
    // instead.
    const bool bound = c.node == kBoundNode;
    EXPECT_EQ(keys(sent.at("params")), bound ? json::array({"item", "node_id"}) : json::array({"item"}));
    if (bound) {
      EXPECT_EQ(sent.at("params").at("node_id"), kBoundNode);
      EXPECT_EQ(item.at("vnc").at("host"), "10.87.0.1");
    }
    EXPECT_EQ(item.contains("pool"), !bound);
    EXPECT_EQ(item.contains("pool_name"), !bound);

    // The records: the job owns the lock and keeps the status replaced.
    auto pending = job(called.rpc_id);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->method, "vms-suspend");
    EXPECT_EQ(pending->reply_to, client().queue());
    EXPECT_TRUE(pending->sync);
    EXPECT_EQ(pending->required, 1);
    // This is the status the reply area puts back when the agent refuses, so it must be the one
    // from before the write, 3, not the 11 now in the table.
    EXPECT_EQ(pending->internal, R"({"prev_admin_status":3})");
    EXPECT_TRUE(pending->vm_locked);
    auto record = vi(called.rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, "vms-suspend");
    EXPECT_EQ(record->vm_id, vm);
    // The record keeps the decoded parameters, not what the client sent: x is gone, and a
    // positional call is stored by name.
    EXPECT_EQ(record->params, (json{{"vm_id", vm}}));
    EXPECT_EQ(record->jobs_required, 1);
    EXPECT_EQ(record->pool_name, "z86");
    EXPECT_EQ(record->pool_guid, "8600");

    // The agent answers; the client gets one reply.
    ASSERT_TRUE(deliver(called.rpc_id, c.reply));
    auto replies = client_replies(called.rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    if (c.client_error) {
      EXPECT_EQ(replies[0].at("error"), (json{{"code", -15099}, {"message", "agent says no"}}));
    } else {
      EXPECT_EQ(replies[0].at("result"), (json{{"code", 1}, {"data", json::object()}}));
    }
    // The value is 3 for a refusal by the agent as well as for a success, so it marks the request
    // as processed and doesn't tell how it went.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
    EXPECT_EQ(journal(called.rpc_id, "replied"), "t");
    EXPECT_EQ(binding(vm), c.after);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// ---- vms-resume -----------------------------------------------------------------------------------

TEST_F(SuspendResume, ResumeLocksWritesRelaysAndItsReplyFinishesIt) {
  struct Case {
    const char* name;
    json params;  // "vm_id" set to the VM's id; an array's first element too
    Vm vm;
    std::int32_t node;
    const char* written;  // "status rhost last_node locked" once relayed
    json reply;
    const char* after;  // ... once the reply is in
    std::optional<std::int32_t> client_error;
  };
  // Where the VM resumes decides what is written. With rhost 87, last_node 86 and no named node it
  // goes to 87 and reads "3 87 87 t"; after the refusal it is back to "11 87 86 f". Naming the
  // pool's node 86 clears rhost instead. The last two rows split the agent's error codes: -15152
  // is a success, while -15157 reaches the client as an error but leaves status 3, since the VM
  // does run somewhere.
  const Case cases[] = {
      {"on its pool's node; running", {}, {.status = 11, .observed = 11}, kPoolNode, "3 - 86 t", kOk, "3 - 86 f",
       std::nullopt},
      {"back to the node it was bound to; refused: suspended and bound again",
       {}, {.status = 11, .observed = 11, .rhost = "87", .last_node = "86"}, kBoundNode, "3 87 87 t",
       agent_error(-1), "11 87 86 f", -1},
      {"to a named node, by position; refused: the binding goes back too", json::array({0, 87}),
       {.status = 11, .observed = 11, .last_node = "86"}, kBoundNode, "3 87 87 t", agent_error(-15099), "11 - 86 f",
       -15099},
      {"the named node is the pool's: local", {{"node_id", 86}}, {.status = 11, .observed = 11, .rhost = "87"},
       kPoolNode, "3 - 86 t", kOk, "3 - 86 f", std::nullopt},
      {"virtio-blk, its own node named", {{"node_id", 86}}, {.status = 11, .observed = 11, .nvme = false}, kPoolNode,
       "3 - 86 t", kOk, "3 - 86 f", std::nullopt},
      {"already running says the agent: a success", {}, {.status = 11, .observed = 11}, kPoolNode, "3 - 86 t",
       agent_error(-15152), "3 - 86 f", std::nullopt},
      {"running on another node says the agent: the status stays", {}, {.status = 11, .observed = 11}, kPoolNode,
       "3 - 86 t", agent_error(-15157), "3 - 86 f", -15157},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    json params = c.params;
    if (params.is_array()) params[0] = vm;
    else params["vm_id"] = vm;
    const auto called = call("vms-resume", params);
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_TRUE(called.result->relayed());
    EXPECT_EQ(binding(vm), c.written);

    const json sent = command_to(called.rpc_id, c.node);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(keys(sent), json::array({"id", "jsonrpc", "method", "params"}));
    EXPECT_EQ(sent.at("id"), called.rpc_id);
    EXPECT_EQ(sent.at("method"), "vms-resume");
    const bool bound = c.node == kBoundNode;
    EXPECT_EQ(keys(sent.at("params")), bound ? json::array({"item", "node_id"}) : json::array({"item"}));
    const json& item = sent.at("params").at("item");
    EXPECT_EQ(item.at("id"), vm);
    EXPECT_EQ(item.contains("pool"), !bound);
    if (bound) {
      EXPECT_EQ(sent.at("params").at("node_id"), kBoundNode);
      EXPECT_EQ(item.at("vnc").at("host"), "10.87.0.1");
    }

    // The job keeps the status and the binding replaced, and owns the lock.
    auto pending = job(called.rpc_id);
    ASSERT_TRUE(pending);
    // Turns a case's SQL text into what the job should hold: "NULL" becomes a JSON null, "87" the
    // number 87.
    const auto prev_node = [](const char* v) { return v[0] == 'N' ? json(nullptr) : json(std::stoi(v)); };
    // Unlike suspend, resume can change rhost and last_node, so both old values are kept beside
    // the old status. An absent internal is parsed as null, which fails the comparison cleanly
    // instead of reading an empty optional.
    EXPECT_EQ(json::parse(pending->internal.value_or("null")),
              (json{{"prev_admin_status", 11},
                    {"prev_node", {{"last_node", prev_node(c.vm.last_node)}, {"rhost", prev_node(c.vm.rhost)}}}}));
    EXPECT_TRUE(pending->vm_locked);
    EXPECT_EQ(pending->method, "vms-resume");
    auto record = vi(called.rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->vm_id, vm);
    // The stored node_id is the outcome of the choice of node, not the caller's value. Naming 86
    // for a VM of pool z86 is stored as null, while a VM that returns to its rhost is stored with
    // 87 although no node was named.
    EXPECT_EQ(record->params, (json{{"node_id", bound ? json(kBoundNode) : json(nullptr)}, {"vm_id", vm}}));
    EXPECT_EQ(record->pool_name, "z86");

    ASSERT_TRUE(deliver(called.rpc_id, c.reply));
    auto replies = client_replies(called.rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    if (c.client_error) {
      EXPECT_EQ(replies[0].at("error").at("code"), *c.client_error);
    } else {
      EXPECT_EQ(replies[0].at("result"), (json{{"code", 1}, {"data", json::object()}}));
    }
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
    // Tells the ways to finish apart: the success keeps the new status and binding, a refusal
    // brings back all three old values, and the lock is gone in each case.
    EXPECT_EQ(binding(vm), c.after);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// An unfinished Windows guest without a named node resumes on its pool's node, once least-loaded
// placement finds a usable node in the cluster manager's list (the node it picks is not used); with
// no node enabled and online it is refused and nothing is written.
TEST_F(SuspendResume, AnUnfinishedWindowsGuestNeedsAUsableNodeButResumesOnItsPoolsNode) {
  struct Case {
    const char* name;
    const char* nodes;  // the cluster manager's node list
    std::int32_t code;  // 0: relayed to the pool's node
  };
  // A node counts as usable when it is both enabled and ONLINE. The second row has just node 87
  // usable and the command still goes to 86; in the third, 86 is offline and 87 disabled, so the
  // call ends with -458.
  const Case cases[] = {
      {"both nodes online", R"([[86,"n86",true,"ONLINE"],[87,"n87",true,"ONLINE"]])", 0},
      {"only another node online: still its pool's node", R"([[86,"n86",true,"OFFLINE"],[87,"n87",true,"ONLINE"]])",
       0},
      {"none enabled and online", R"([[86,"n86",true,"OFFLINE"],[87,"n87",false,"ONLINE"]])", -458},
  };
  // The requests to the cluster manager other than the pools' services: the node lists.
  const auto node_lists = [] {
    std::size_t n = 0;
    for (const auto& r : cluster().received()) {
      const json request = json::parse(r.frames.at(0), nullptr, false);
      if (request.is_object() && request.value("call", "") != "service") ++n;
    }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the suite's fixed answer, which would give the services list to a node list request
    // as well. The node text is copied into the handler so that the answer doesn't depend on the
    // table of cases.
    answer_cluster([nodes = std::string(c.nodes)](const zmq_test::Received& r) {
      const json request = json::parse(r.frames.at(0), nullptr, false);
      if (request.is_object() && request.value("call", "") == "service")
        return zmq_test::Answer::text(R"({"response":[["zpool_z86",true,"up",86]]})");
      // The doubled braces are fmt's escape for single ones, so the text sent is
      // {"response":[...]} with the case's list inside.
      return zmq_test::Answer::text(fmt::format(R"({{"response":{}}})", nodes));
    });
    const std::int32_t vm = make_vm({.status = 11, .observed = 11, .os_type = 7, .create_completed = false});
    const std::string before = wanted(vm);
    const std::size_t asked = node_lists();
    const auto called = call("vms-resume", {{"vm_id", vm}});
    // Holds for the refused case too: placement asks for the node list once, whether or not it
    // then finds a node.
    EXPECT_EQ(node_lists(), asked + 1);
    if (c.code != 0) {
      ASSERT_FALSE(called.result);
      EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
      EXPECT_EQ(message_of(called.result.error()), "All nodes are offline or unavailable for auto placement");
      EXPECT_EQ(wanted(vm), before);
      EXPECT_EQ(locked(vm), "f");
      EXPECT_FALSE(job(called.rpc_id));
      EXPECT_FALSE(vi(called.rpc_id));
      EXPECT_TRUE(commands(called.rpc_id).empty());
      continue;
    }
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_TRUE(called.result->relayed());
    EXPECT_EQ(binding(vm), "3 - 86 t");
    const json sent = command_to(called.rpc_id, kPoolNode);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(keys(sent.at("params")), json::array({"item"}));
    ASSERT_TRUE(deliver(called.rpc_id, kOk));
    EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
    EXPECT_EQ(binding(vm), "3 - 86 f");
    EXPECT_FALSE(job(called.rpc_id));
  }
}

// ---- refusals --------------------------------------------------------------------------------------

TEST_F(SuspendResume, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    const char* method;
    json params;  // "vm_id" is set to the VM's id unless given
    Vm vm;
    const char* setup;  // "{vm}" is the VM's id
    std::int32_t code;
    std::string message;  // "" not compared; "{vm}" is the VM's id
    // Rows that leave out the last two members get an unrestricted caller and the feature switched
    // on, so a row names them just when they cause the refusal.
    ndd::auth::CallerGrants grants = SuspendResume::global_grants();
    bool feature = true;
  };
  // Both the wanted and the observed status are set to 11, so that a resume case gets past the
  // status check and is refused for the reason it names.
  const Vm suspended{.status = 11, .observed = 11};
  // Several rows pin the order of checks. With the feature off, VM 999999 gives -15005 and not "No
  // VM", so the lookup comes later. Node ids 0 and 100 are out of range (-15043), while 89 is in
  // range but above the 88 seeded nodes (-15042). Positional calls must have the exact length:
  // suspend takes one element and resume two, the second of which may be null.
  const Case cases[] = {
      {"suspend: vm_id 0", "vms-suspend", {{"vm_id", 0}}, {}, "", -32602,
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"suspend: two elements", "vms-suspend", json::array({7, 8}), {}, "", -32602, ""},
      {"suspend: feature off, before any lookup", "vms-suspend", {{"vm_id", 999999}}, {}, "", -15005,
       "Suspend-resume feature was not enabled", SuspendResume::global_grants(), false},
      {"suspend: no such VM", "vms-suspend", {{"vm_id", 999999}}, {}, "", -15010,
       "No VM with ID==999999 in users scope"},
      {"suspend: outside the caller's roles", "vms-suspend", {}, {}, "", -15010, "No VM with ID=={vm} in users scope",
       SuspendResume::elsewhere_grants()},
      {"suspend: visible, its vDC not granted", "vms-suspend", {}, {}, "", -403, "Access denied",
       SuspendResume::unrestricted_vdc9_grants()},
      {"suspend: locked", "vms-suspend", {}, {}, "UPDATE vm.machine SET locked = true WHERE id = {vm}", -15015,
       "VM ID=={vm} is locked"},
      {"suspend: stopped", "vms-suspend", {}, {.status = 1, .observed = 1}, "", -15050,
       "Unable to suspend VM having admin_status==1"},
      {"suspend: suspended", "vms-suspend", {}, suspended, "", -15050, "Unable to suspend VM having admin_status==11"},
      {"resume: vm_id 0 by position", "vms-resume", json::array({0, nullptr}), {}, "", -32602, ""},
      {"resume: one element", "vms-resume", json::array({7}), {}, "", -32602, ""},
      {"resume: feature off", "vms-resume", {{"vm_id", 999999}}, {}, "", -15105,
       "Suspend-resume feature was not enabled", SuspendResume::global_grants(), false},
      {"resume: no such VM", "vms-resume", {{"vm_id", 999999}}, {}, "", -15110, "No VM with ID==999999 in users scope"},
      {"resume: outside the caller's roles", "vms-resume", {}, suspended, "", -15110,
       "No VM with ID=={vm} in users scope", SuspendResume::elsewhere_grants()},
      {"resume: visible, its vDC not granted", "vms-resume", {}, suspended, "", -403, "Access denied",
       SuspendResume::unrestricted_vdc9_grants()},
      {"resume: running", "vms-resume", {}, {}, "", -15150, "Unable to resume VM having admin_status==3"},
      {"resume: stopped", "vms-resume", {}, {.status = 1, .observed = 1}, "", -15150,
       "Unable to resume VM having admin_status==1"},
      {"resume: locked", "vms-resume", {}, suspended, "UPDATE vm.machine SET locked = true WHERE id = {vm}", -15015,
       "VM ID=={vm} is locked"},
      {"resume: node 100", "vms-resume", {{"node_id", 100}}, suspended, "", -15043, "node_id param has bad value"},
      {"resume: node 0", "vms-resume", {{"node_id", 0}}, suspended, "", -15043, ""},
      {"resume: node 89 in a cluster of 88", "vms-resume", {{"node_id", 89}}, suspended, "", -15042,
       "node_id param value exceeds cluster nodes quantity"},
      {"resume: virtio-blk elsewhere", "vms-resume", {{"node_id", 87}},
       {.status = 11, .observed = 11, .nvme = false}, "", -15152, "virtio-blk VM: resume only on the pool node"},
      {"resume: Windows before its setup, elsewhere", "vms-resume", {{"node_id", 87}},
       {.status = 11, .observed = 11, .os_type = 7, .create_completed = false}, "", -15151,
       "Windows: finish setup on the pool node before remote resume"},
      {"resume: the vDC's vCPUs are spent", "vms-resume", {}, {.status = 11, .observed = 11, .vdc = 10}, "", -415,
       "vDC CPU cores quota depleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A VM is made even for rows that send another id, which gives the checks below a row to prove
    // unchanged.
    const std::int32_t vm = make_vm(c.vm);
    if (*c.setup) exec(with_vm(c.setup, vm));
    feature_on = c.feature;
    json params = c.params;
    // An id given by the row, such as 0 or 999999, is kept, and positional params are left alone;
    // the others get the new VM's id.
    if (!params.is_array() && !params.contains("vm_id")) params["vm_id"] = vm;
    const std::string before = wanted(vm);
    // In the locked cases this is "t" and must stay so: a refused request may not drop a lock it
    // doesn't own.
    const std::string was_locked = locked(vm);
    const auto called = call(c.method, params, c.grants);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    if (!c.message.empty()) EXPECT_EQ(message_of(called.result.error()), with_vm(c.message, vm));
    EXPECT_EQ(wanted(vm), before);
    EXPECT_EQ(locked(vm), was_locked);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    EXPECT_TRUE(commands(called.rpc_id).empty());
  }
}

// A failure once the lock is held and the status written: the lock goes, the status and the
// binding go back, and no pending record stays (no late time-out reply, no late unlock).
TEST_F(SuspendResume, AFailureAfterTheWritePutsTheVmBackAndLeavesNoRecords) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    Vm vm;
    const char* setup;  // "{vm}" is the VM's id
    std::int32_t code;
  };
  // These failures come up late, after the lock and the write. A command to node 88 has no queue
  // to go to (-32603), and without its console port row the VM can't be described to the agent
  // (-78). The third row names 88 for a VM at rhost 87, last_node 86, so all of "11 87 86 f" has
  // to be brought back.
  const Case cases[] = {
      {"suspend: no agent queue on the bound node", "vms-suspend", json::object(),
       {.rhost = "88", .last_node = "88"}, "", -32603},
      {"suspend: the agent's view is gone", "vms-suspend", json::object(), {},
       "DELETE FROM vm.nvmf_console_port WHERE vm_id = {vm}", -78},
      {"resume: no agent queue on the named node", "vms-resume", {{"node_id", 88}},
       {.status = 11, .observed = 11, .rhost = "87", .last_node = "86"}, "", -32603},
      {"resume: the agent's view is gone", "vms-resume", json::object(),
       {.status = 11, .observed = 11, .rhost = "87", .last_node = "87"},
       "DELETE FROM vm.nvmf_console_port WHERE vm_id = {vm}", -78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    if (*c.setup) exec(with_vm(c.setup, vm));
    json params = c.params;
    params["vm_id"] = vm;
    // binding() is compared here instead of wanted(): the status was written and put back, so
    // modified isn't part of what this test promises. The string ends in f, which covers the
    // release of the lock as well.
    const std::string before = binding(vm);
    const auto called = call(c.method, params);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    EXPECT_EQ(binding(vm), before);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// The lock comes first: a request that passed the lock check but finds the VM locked when it goes
// to take the lock (another request took it in between) has written nothing.
TEST_F(SuspendResume, ARequestThatLosesTheLockWritesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* method;
    Vm vm;
    // The test hinges on this choice. The other request waits until some session is blocked on the
    // table, so if a method stopped reading it between its checks and its lock, the wait would go
    // on without end.
    const char* held;  // a table the method reads after its checks, before the lock
  };
  const Case cases[] = {
      {"vms-suspend", {}, "storage.pool"},
      {"vms-resume", {.status = 11, .observed = 11}, "san.volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::int32_t vm = make_vm(c.vm);
    const std::string before = wanted(vm);
    std::string url = nivaro_test::env_or_empty("NIVARO_TEST_PG_ADMIN_URL");
    // Keeps the admin URL up to its last slash and puts the test's own database after it, because
    // a table lock has to be taken in the database where the method reads.
    url = url.substr(0, url.rfind('/') + 1) + scalar("SELECT current_database()");
    auto held = std::make_unique<nivaro_test::HeldTable>(url, c.held);
    // Starts as an error with a different code, so a method that didn't run fails the -15015 check
    // below instead of passing by accident.
    ndd::frame::MethodResult result = ndd::unexpected(DispatcherError::InternalError("not run"));
    const auto rpc_id = with_frame(c.method, [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
      // Once the method waits for the held table, another request locks the VM.
      auto other_request = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // pg_locks lists a waiting session with granted = false, so a count above "0" shows that
        // the method has passed its lock check and is now stuck on the held table.
        while (scalar(fmt::format("SELECT count(*) FROM pg_locks WHERE relation = '{}'::regclass AND NOT granted",
                                  c.held)) == "0") {
          timer.expires_after(std::chrono::milliseconds(5));
          // The query above blocks the thread, and both coroutines share one loop. Waiting on the
          // timer gives the loop back, so that the method can get as far as the held table.
          co_await timer.async_wait(asio::use_awaitable);
        }
        // The VM must be locked before the table is released. The other way round, the method
        // could go on and take the lock first, and there would be nothing to lose.
        exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", vm));
        held->release();
      };
      auto method = [&]() -> asio::awaitable<void> {
        result = co_await ndd::frame::run_settled(ctx, dispatch(ctx, c.method, {{"vm_id", vm}}));
      };
      // The two have to run side by side: the method can't finish until the other request releases
      // the table, and that one waits for the method to block. The operator resumes when both are
      // done.
      co_await (method() && other_request());
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(code_of(result.error()), -15015) << result.error().debug_string();
    // The other request changed just the lock column, which wanted() leaves out, so equality here
    // means the losing request wrote neither status nor binding.
    EXPECT_EQ(wanted(vm), before);
    EXPECT_EQ(locked(vm), "t");  // the other request's
    EXPECT_FALSE(job(rpc_id));
    EXPECT_TRUE(commands(rpc_id).empty());
  }
}

// ---- vms-suspend-pool and vms-resume-pool ---------------------------------------------------------------

TEST_F(SuspendResume, PoolCommandsGoToThePoolsNodeAndTheirReplyAnswers) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    json sent_params;
    json reply;
  };
  // The take-back value is passed on from 0 to 9; 10, -1 and null are left out of the command
  // without an error. Suspend adds parallel = false by itself, and resume sends the pool's name
  // alone, dropping the extra x.
  const Case cases[] = {
      {"suspend, take-back 0", "vms-suspend-pool", {{"pool_name", "z86"}, {"takeback-on-fail", 0}},
       {{"parallel", false}, {"pool_name", "z86"}, {"takeback-on-fail", 0}}, kOk},
      {"suspend by position, take-back 9", "vms-suspend-pool", json::array({"z86", 9}),
       {{"parallel", false}, {"pool_name", "z86"}, {"takeback-on-fail", 9}}, agent_error(-15299)},
      {"suspend, take-back 10 left out", "vms-suspend-pool", {{"pool_name", "z86"}, {"takeback-on-fail", 10}},
       {{"parallel", false}, {"pool_name", "z86"}}, kOk},
      {"suspend, take-back -1 left out", "vms-suspend-pool", json::array({"z86", -1}),
       {{"parallel", false}, {"pool_name", "z86"}}, kOk},
      {"suspend, take-back null", "vms-suspend-pool", json::array({"z86", nullptr}),
       {{"parallel", false}, {"pool_name", "z86"}}, kOk},
      {"resume", "vms-resume-pool", {{"pool_name", "z86"}, {"x", 1}}, {{"pool_name", "z86"}}, kOk},
      {"resume by position; refused", "vms-resume-pool", json::array({"z86"}), {{"pool_name", "z86"}},
       agent_error(-15399)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = call(c.method, c.params);
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_TRUE(called.result->relayed());
    const json sent = command_to(called.rpc_id, kPoolNode);
    // The whole message is compared, so an added field would fail the test. It carries no node_id:
    // the queue alone decides which node acts.
    EXPECT_EQ(sent, (json{{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.sent_params}}));
    auto record = vi(called.rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, c.method);
    // A pool command belongs to no single VM, so the record has no vm_id, and unlike the VM
    // commands it holds the pool's name without its guid.
    EXPECT_EQ(record->vm_id, std::nullopt);
    EXPECT_EQ(record->params, (json{{"pool_name", "z86"}}));
    EXPECT_EQ(record->pool_name, "z86");
    EXPECT_EQ(record->pool_guid, std::nullopt);
    EXPECT_EQ(record->jobs_required, 1);
    auto pending = job(called.rpc_id);
    ASSERT_TRUE(pending);
    // No VM was locked and no status written before the relay, so the job has nothing to put back
    // and no lock to release.
    EXPECT_EQ(pending->internal, std::nullopt);
    EXPECT_FALSE(pending->vm_locked);
    EXPECT_EQ(pending->reply_to, client().queue());

    ASSERT_TRUE(deliver(called.rpc_id, c.reply));
    auto replies = client_replies(called.rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    // The agent's answer decides the kind of reply: both refusal codes used here, -15299 and
    // -15399, reach the client as errors.
    EXPECT_EQ(replies[0].contains("error"), c.reply.contains("error"));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

TEST_F(SuspendResume, PoolRefusalsLeaveNothing) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    std::int32_t code;
    std::string message;
    ndd::auth::CallerGrants grants = SuspendResume::global_grants();
    bool feature = true;
  };
  // The name is checked before the feature, so z1 with the feature off gives -15203 and not
  // -15205. z99 and z123 are well formed but missing from the cluster manager's list, which ends
  // in -219. By position, suspend needs two elements, the second of which may be null, and resume
  // needs one.
  const Case cases[] = {
      {"suspend: z1, before the feature", "vms-suspend-pool", {{"pool_name", "z1"}}, -15203,
       "Bad pool_name param value", SuspendResume::global_grants(), false},
      {"suspend: Z01", "vms-suspend-pool", {{"pool_name", "Z01"}}, -15203, "Bad pool_name param value"},
      {"suspend: z1234", "vms-suspend-pool", {{"pool_name", "z1234"}}, -15203, ""},
      {"suspend: one element", "vms-suspend-pool", json::array({"z86"}), -32602, ""},
      {"suspend: three elements", "vms-suspend-pool", json::array({"z86", 1, 2}), -32602, ""},
      {"suspend: feature off", "vms-suspend-pool", {{"pool_name", "z86"}}, -15205,
       "Suspend-resume feature was not enabled", SuspendResume::global_grants(), false},
      {"suspend: a vDC-scoped caller", "vms-suspend-pool", {{"pool_name", "z86"}}, -403, "Access denied",
       SuspendResume::vdc8_grants()},
      {"suspend: a pool nobody runs", "vms-suspend-pool", {{"pool_name", "z99"}}, -219,
       "Node for pool 'z99' not found via cluster manager"},
      {"resume: pool1, before the feature", "vms-resume-pool", {{"pool_name", "pool1"}}, -15303,
       "Bad pool_name param value", SuspendResume::global_grants(), false},
      {"resume: empty", "vms-resume-pool", {{"pool_name", ""}}, -15303, ""},
      {"resume: no element", "vms-resume-pool", json::array(), -32602, ""},
      {"resume: two elements", "vms-resume-pool", json::array({"z86", 1}), -32602, ""},
      {"resume: feature off", "vms-resume-pool", {{"pool_name", "z86"}}, -15305,
       "Suspend-resume feature was not enabled", SuspendResume::global_grants(), false},
      {"resume: a vDC-scoped caller", "vms-resume-pool", {{"pool_name", "z86"}}, -403, "Access denied",
       SuspendResume::vdc8_grants()},
      {"resume: a pool nobody runs", "vms-resume-pool", {{"pool_name", "z123"}}, -219,
       "Node for pool 'z123' not found via cluster manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feature_on = c.feature;
    const auto called = call(c.method, c.params, c.grants);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    // An empty message in a row means that just the code is checked.
    if (!c.message.empty()) EXPECT_EQ(message_of(called.result.error()), c.message);
    // No record may stay behind, or a later time-out could answer a client that has already had
    // its refusal.
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    EXPECT_TRUE(commands(called.rpc_id).empty());
  }
}

}  // namespace
}  // namespace suspend_resume_test
