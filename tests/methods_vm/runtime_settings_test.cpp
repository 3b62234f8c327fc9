// vms-balloon, vms-cpu-priority and vms-vcpu-class end to end: the method against a migrated
// database and the request stores, its command taken by VM agents played on the real broker
// (node queues node_86 and node_87; node 88 has none), the cluster manager played over ZeroMQ
// (pool z86 runs on node 86), and the agent's answer handed to the VM agents' reply area, which
// answers the client once. What each leaves behind: the value, the VM lock, the pending records.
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
#include "db/error.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "domain/vm/speculative_setting.hpp"
#include "methods/vm/vms_balloon.hpp"
#include "methods/vm/vms_cpu_priority.hpp"
#include "methods/vm/vms_vcpu_class.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/held_table.hpp"
#include "support/reply_stand.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace runtime_settings_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
namespace dvm = ndd::domain::vm;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// Node that runs pool z86, both in the seeded row and in the cluster manager's canned answer. A VM
// without an rhost is expected to have its command sent here.
constexpr std::int32_t kPoolNode = 86;
// Differs from the pool's node on purpose: a command for a VM with rhost 87 that went by the pool
// instead would land on 86 and be noticed.
constexpr std::int32_t kBoundNode = 87;
constexpr std::int64_t kPrevBytes = 1048576;  // every VM's balloon request before the call
// The previous values match none of the values the tests write successfully, so a column read back
// tells a value that was kept from one that was put back.
constexpr std::int32_t kPrevPriority = 7;
constexpr std::int32_t kPrevClass = 2;

// Shared by the whole suite and incremented before use, so the first VM is 701. The database is
// not reset between tests; fresh ids keep the VMs, and the dataset guids and console ports derived
// from them, from colliding.
std::int32_t last_vm = 700;

// A VM: wanted `status`, observed `observed`, bound to `rhost` ("NULL" for none), balloon slot
// `slot` ("NULL" for none), in vDC 8.
struct Vm {
  // Goes to vm.status_map, while the wanted status in vm.machine is fixed at 3 in make_vm. Setting
  // this to 1 is how a test gets an offline VM.
  std::int32_t observed = 3;
  // Pasted unquoted into the INSERT, so "NULL" becomes an SQL null and "87" a number. The slot
  // below works the same way.
  const char* rhost = "NULL";
  const char* slot = "0";
};

// Fixture whose helpers are static because the database, broker and stores belong to the suite,
// not to one test. Tests stay apart by making their own VMs and by looking up commands, jobs,
// records and replies under the rpc_id of their own call.
class RuntimeSettings : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    // Node 88 is seeded in the database but left out of vm_nodes, so a VM can be bound to it and
    // yet its command finds no queue. vDC 8 holds the VMs; vDC 9 exists for the caller who has no
    // rights to them.
    vm_stand_up({.name = "rtset",
                 .handler = &ndd::callbacks::vm::handle_vi_reply,
                 .vm_nodes = {kPoolNode, kBoundNode},
                 .cluster = answer_always(R"({"response":[["zpool_z86",true,"up",86]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (86, 'n86', '10.86.0.1', 68719476736, 32), (87, 'n87', '10.87.0.1', 68719476736, 32),
                       (88, 'n88', '10.88.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
                       VALUES (8600, 'z86', 86, '10.0.0.86', 1, 1, '10.9.0.86');
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b86', 'freebsd-14-rt', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (8, 'eight', 100, 1000, 100), (9, 'nine', 100, 1000, 100);
                 )"});
  }

  // Inserts everything the methods look up for a VM: its root dataset, the machine row, the
  // observed status and the console port. A test that needs something missing or different changes
  // these rows afterwards.
  static std::int32_t make_vm(const Vm& vm = {}) {
    const std::int32_t id = ++last_vm;
    // The numbered placeholders let the id appear several times. VM 701 gets dataset guid 8600701,
    // dataset name z86/.vm/000000701 and console port 20701. Adding an argument in the middle of
    // the list shifts the numbers after it.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z86/.vm/{0:09}', 8600, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, balloon_slot, balloon_bytes_req, cpu_priority,
                              vcpu_class, created, modified)
          VALUES ({0}, 8, 'vm{0}', 3, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b86', 4, 2147483648, 2, 8600, {1}, 0,
                  true, {2}, {3}, {4}, {5}, {6}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {7}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {8});
    )",
                     id, 8600000 + id, vm.rhost, vm.slot, kPrevBytes, kPrevPriority, kPrevClass, vm.observed,
                     20000 + id));
    return id;
  }
  // The name is pasted into the SELECT as it is, so it may be an expression as well as a plain
  // column; locked() relies on that.
  static std::string column(std::int32_t vm, const char* name) {
    return scalar(fmt::format("SELECT {} FROM vm.machine WHERE id = {}", name, vm));
  }
  // The coalesce makes a null lock flag read as "f", so tests can compare with just "t" or "f",
  // the way PostgreSQL prints booleans.
  static std::string locked(std::int32_t vm) { return column(vm, "coalesce(locked, false)"); }

  // A caller that passes both the scope check and the two vCPU class privilege checks. Refusal
  // tests copy it and take something away, so that a single cause explains the refusal.
  static ndd::auth::CallerGrants global_grants() {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.global = true});
    g.is_global = true;
    g.privileges = {vmm::kVcpuClassPrivilege, vmm::kVcpuClassZeroPrivilege};
    return g;
  }
  // Scoped to vDC 9 only (the VMs are in vDC 8).
  static ndd::auth::CallerGrants elsewhere_grants() {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = 9, .role_id = 2});
    // Both class privileges are kept, so a vms-vcpu-class refusal for this caller can come only
    // from the scope.
    g.privileges = {vmm::kVcpuClassPrivilege, vmm::kVcpuClassZeroPrivilege};
    return g;
  }

  // Runs body(ctx) for a request of `method` on a loop of its own until the body and every task
  // it left to the services' task group have ended; the request's rpc_id (with its journal row).
  template <class Body>
  static std::string with_frame(const std::string& method, Body body,
                                const ndd::auth::CallerGrants& grants = global_grants()) {
    // No params are passed and the decoded request is ignored: the body calls the code under test
    // directly. Capturing the body by reference relies on run_request not returning before the
    // body has ended.
    return run_request(method, std::nullopt, {.grants = grants},
                       [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest&)
                           -> asio::awaitable<void> { co_await body(ctx); });
  }

  // The method called as the router would: params decoded by the method's record.
  static Called call(const std::string& method, const json& params,
                     const ndd::auth::CallerGrants& grants = global_grants()) {
    return call_method(method, params, {.grants = grants},
                       [method](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest& request) {
                         return dispatch(ctx, method, request);
                       });
  }
  // A plain function, not a coroutine: it reads the method name at once and hands back the
  // awaitable of run_decoded. The request and context are passed on by reference and must outlive
  // that awaitable.
  static asio::awaitable<ndd::frame::MethodResult> dispatch(ndd::frame::RouteContext& ctx,
                                                                 const std::string& method,
                                                                 const ndd::jsonrpc::JsonRpcRequest& request) {
    if (method == "vms-balloon") return run_decoded<vmm::VmsBalloonParams>(&vmm::vms_balloon, ctx, request);
    if (method == "vms-cpu-priority")
      return run_decoded<vmm::VmsCpuPriorityParams>(&vmm::vms_cpu_priority, ctx, request);
    // Any other name ends up here, so a new method needs its own branch above or its params would
    // be decoded as vCPU class params.
    return run_decoded<vmm::VmsVcpuClassParams>(&vmm::vms_vcpu_class, ctx, request);
  }
};

// An absent value becomes the empty string, which is also what the tests expect column() to give
// for an SQL null.
std::string bytes_text(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string(); }

// ---- vms-balloon ----------------------------------------------------------------------------------

TEST(BalloonRequest, IsCountedInWholePages) {
  // Bytes are divided by 4096 and the remainder is dropped: 8191 gives page 1 and is stored as
  // 4096, and 1073741824 gives 262144. Anything under one page gives page 0 and no stored value at
  // all, rather than a stored 0.
  const struct {
    std::int64_t bytes, page;
    std::optional<std::int64_t> stored;
  } cases[] = {{0, 0, std::nullopt}, {4095, 0, std::nullopt}, {4096, 1, 4096}, {8191, 1, 4096},
               {1073741824, 262144, 1073741824}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto r = vmm::balloon_request(c.bytes);
    EXPECT_EQ(r.page, c.page);
    EXPECT_EQ(r.stored_bytes, c.stored);
  }
}

// Follows one balloon request through its whole life: value and lock written, one command queued,
// job and undo record pending, then the agent's answer clearing all of it. The state is checked
// both before and after the answer, since the lock has to be held in between.
TEST_F(RuntimeSettings, BalloonLocksWritesRelaysAndItsReplyFinishesIt) {
  struct Case {
    const char* name;
    json params;  // "{vm}" is replaced by the VM's id
    Vm vm;
    std::int64_t page;
    // The value expected in the column right after the call and in the undo record; nullopt stands
    // for SQL null in the first and JSON null in the second.
    std::optional<std::int64_t> applied;
    std::int32_t node;
    bool agent_fails;
  };
  // Together the cases cross both outcomes with both routes and both param forms. For 409600 bytes
  // the page is 409600 / 4096 = 100; for 8191 it is 1, and 4096 is stored.
  const Case cases[] = {
      {"0 clears the request; the pool's node; the agent applies it", {{"bytes", 0}}, {}, 0, std::nullopt, kPoolNode,
       false},
      {"less than a page is no request", {{"bytes", 4095}}, {}, 0, std::nullopt, kPoolNode, false},
      {"whole pages are kept; a bound VM, by position; the agent refuses", json::array({0, 8191}),
       {.rhost = "87"}, 1, 4096, kBoundNode, true},
      {"slot 0 is a slot; the agent refuses", {{"bytes", 409600}}, {.slot = "0"}, 100, 409600, kPoolNode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    json params = c.params;
    // By position the id comes first, so element 0 is overwritten; by name it is added under
    // vm_id.
    if (params.is_array()) params[0] = vm;
    else params["vm_id"] = vm;
    const auto called = call("vms-balloon", params);
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    // Relayed means the call itself carries no answer for the client; that comes only when the
    // agent's reply is delivered further down.
    EXPECT_TRUE(called.result->relayed());
    EXPECT_EQ(column(vm, "balloon_bytes_req"), bytes_text(c.applied));
    EXPECT_EQ(locked(vm), "t");

    auto got = commands(called.rpc_id);
    // Exactly one command over both node queues. This must be an ASSERT, because the next line
    // reads element 0.
    ASSERT_EQ(got.size(), 1u);
    const auto& [node, m] = got[0];
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(m.json.at("method"), "vms-balloon");
    const json& sent = m.json.at("params");
    EXPECT_EQ(sent.at("vm_id"), vm);
    EXPECT_EQ(sent.at("page"), c.page);
    // The two routes differ in the message too: a bound VM's command names its node and its item
    // has no pool, while an unbound one carries pool and pool_name and no node_id.
    const bool bound = c.node == kBoundNode;
    EXPECT_EQ(sent.contains("node_id"), bound);
    if (bound) EXPECT_EQ(sent.at("node_id"), kBoundNode);
    EXPECT_EQ(sent.at("item").at("id"), vm);
    EXPECT_EQ(sent.at("item").contains("pool"), !bound);
    EXPECT_EQ(sent.at("item").contains("pool_name"), !bound);

    // The job owns the lock; the carrier keeps the request replaced.
    auto pending = job(called.rpc_id);
    ASSERT_TRUE(pending);
    // Tells the reply handling that this request holds the VM lock and has to release it. The
    // priority and class requests expect false here.
    EXPECT_TRUE(pending->vm_locked);
    EXPECT_EQ(pending->vm_id, vm);
    auto record = vi(called.rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->vm_id, vm);
    // The comparison is exact, so an extra key fails it as well. For 8191 bytes it holds applied
    // 4096 and prev 1048576: what to look for in the column, and what to restore if the agent
    // refuses.
    EXPECT_EQ(record->params,
              (json{{"prev_setting",
                     {{"applied", c.applied ? json(*c.applied) : json(nullptr)}, {"kind", "balloon"}, {"prev", kPrevBytes}}},
                    {"vm_id", vm}}));

    // The agent answers.
    const json reply = c.agent_fails ? json{{"error", {{"code", -15499}, {"message", "balloon failed"}}}}
                                     : json{{"result", {{"code", 1}, {"data", json::object()}}}};
    ASSERT_TRUE(deliver(called.rpc_id, reply));
    auto replies = client_replies(called.rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].contains("error"), c.agent_fails);
    // The journal value is the same whether the agent applied the setting or refused it.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
    EXPECT_EQ(locked(vm), "f");
    // A refusal brings back 1048576, even when the request had cleared the column; success leaves
    // what the call wrote.
    EXPECT_EQ(column(vm, "balloon_bytes_req"), c.agent_fails ? std::to_string(kPrevBytes) : bytes_text(c.applied));
    // Job and record must both be gone, or something could still act on a request that has already
    // been answered.
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// The lock comes first: a second request while the first is in flight writes nothing.
TEST_F(RuntimeSettings, ASecondBalloonWhileTheFirstIsInFlightLeavesItsValue) {
  const std::int32_t vm = make_vm();
  const auto first = call("vms-balloon", {{"vm_id", vm}, {"bytes", 8192}});
  ASSERT_TRUE(first.result) << first.result.error().debug_string();
  // 12288 differs from both the first request's 8192 and the initial 1048576, so the column shows
  // which write took effect.
  const auto second = call("vms-balloon", {{"vm_id", vm}, {"bytes", 12288}});
  ASSERT_FALSE(second.result);
  EXPECT_EQ(code_of(second.result.error()), -15015);
  EXPECT_EQ(column(vm, "balloon_bytes_req"), "8192");
  // The refused request must not release a lock it did not take; the first one still depends on
  // it.
  EXPECT_EQ(locked(vm), "t");
  EXPECT_FALSE(job(second.rpc_id));
  // This reply has no data member, and it still has to finish the first request and free the VM.
  ASSERT_TRUE(deliver(first.rpc_id, json{{"result", {{"code", 1}}}}));
  EXPECT_EQ(locked(vm), "f");
}

// Goes through the refusals made before anything is written: bad params, missing privilege,
// foreign vDC, no balloon slot and a lock already held. After each one the three settings, the
// lock, the stores and the queues must be as they were.
TEST_F(RuntimeSettings, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    const char* method;
    json params;  // "vm_id" is set to the VM's id unless given
    Vm vm;
    const char* setup;  // "{vm}" is the VM's id
    ndd::auth::CallerGrants grants;
    std::int32_t code;
    std::string message;  // "" not compared; "{vm}" is the VM's id
  };
  ndd::auth::CallerGrants class_1_only = global_grants();
  // With the first privilege alone, class 0 is refused with -5110. With neither, even class 1 is
  // refused, with -403.
  class_1_only.privileges = {vmm::kVcpuClassPrivilege};
  ndd::auth::CallerGrants no_class = global_grants();
  no_class.privileges = {};
  // When two fields are out of range, both are reported in one message, in field order with a
  // newline between them. The code for a VM outside the caller's scope depends on the method:
  // -15410 for balloon, -3830 for cpu priority and -5130 for vcpu class.
  const Case cases[] = {
      {"balloon: both fields out of range", "vms-balloon", {{"vm_id", 0}, {"bytes", -1}}, {}, "", global_grants(),
       -32602,
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "bytes: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"balloon: three elements", "vms-balloon", json::array({1, 2, 3}), {}, "", global_grants(), -32602, ""},
      {"balloon: another vDC", "vms-balloon", {{"bytes", 4096}}, {}, "", elsewhere_grants(), -15410,
       "No VM with ID=={vm} in users scope"},
      {"balloon: no slot", "vms-balloon", {{"bytes", 4096}}, {.slot = "NULL"}, "", global_grants(), -15412,
       "VM id=={vm} has no enabled ballooning"},
      {"balloon: locked", "vms-balloon", {{"bytes", 4096}}, {}, "UPDATE vm.machine SET locked = true WHERE id = {vm}",
       global_grants(), -15015, "VM ID=={vm} is locked"},
      {"cpu priority: both out of range", "vms-cpu-priority", {{"vm_id", -1}, {"cpu_priority", 21}}, {}, "",
       global_grants(), -32602,
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(-1)}]\n"
       "cpu_priority: Validation error: range [{\"max\": Number(20.0), \"min\": Number(1.0), \"value\": Number(21)}]"},
      {"cpu priority: another vDC", "vms-cpu-priority", {{"cpu_priority", 3}}, {}, "", elsewhere_grants(), -3830,
       "No VM with ID=={vm} in users scope"},
      {"vcpu class: 6", "vms-vcpu-class", {{"vcpu_class", 6}}, {}, "", global_grants(), -32602,
       "vcpu_class: Validation error: range [{\"max\": Number(5.0), \"min\": Number(0.0), \"value\": Number(6)}]"},
      {"vcpu class: 0 needs the second privilege", "vms-vcpu-class", {{"vcpu_class", 0}}, {}, "", class_1_only, -5110,
       "vcpu_class value below 1"},
      {"vcpu class: neither privilege", "vms-vcpu-class", {{"vcpu_class", 1}}, {}, "", no_class, -403, ""},
      {"vcpu class: another vDC", "vms-vcpu-class", {{"vcpu_class", 1}}, {}, "", elsewhere_grants(), -5130,
       "No VM with ID=={vm} in users scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    if (*c.setup) exec(with_vm(c.setup, vm));
    json params = c.params;
    // An id given by the case is kept, since 0 and -1 are the very values being refused, and
    // arrays are sent unchanged. In those cases the VM made here only shows that nothing was
    // touched.
    if (params.is_object() && !params.contains("vm_id")) params["vm_id"] = vm;
    // Read after the setup, because the "locked" case starts at "t" and must still be "t"
    // afterwards.
    const std::string before = locked(vm);
    const auto called = call(c.method, params, c.grants);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    if (!c.message.empty())
      EXPECT_EQ(message_of(called.result.error()), with_vm(c.message, vm));
    // All three settings are compared whatever the method, so a write to the wrong column shows up
    // too.
    EXPECT_EQ(column(vm, "balloon_bytes_req"), std::to_string(kPrevBytes));
    EXPECT_EQ(column(vm, "cpu_priority"), std::to_string(kPrevPriority));
    EXPECT_EQ(column(vm, "vcpu_class"), std::to_string(kPrevClass));
    EXPECT_EQ(locked(vm), before);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    EXPECT_TRUE(commands(called.rpc_id).empty());
  }
}

// A failure once the value is written: the value goes back, the lock the request took is
// released, and no pending record stays (no late time-out reply, no late unlock).
TEST_F(RuntimeSettings, AFailureAfterTheWritePutsTheValueBackAndLeavesNoRecords) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    const char* column;
    std::string before;
    const char* setup;  // "{vm}" is the VM's id
    std::int32_t code;
  };
  // Two ways to fail late. With rhost 88 the node exists but has no queue, so sending the command
  // fails with -32603. Without its console port row the VM's view for the agent cannot be built,
  // which gives -78.
  const Case cases[] = {
      {"balloon: no agent queue on the bound node", "vms-balloon", {{"bytes", 8192}}, "balloon_bytes_req",
       std::to_string(kPrevBytes), "UPDATE vm.machine SET rhost = 88 WHERE id = {vm}", -32603},
      {"balloon: the agent's view is gone", "vms-balloon", {{"bytes", 8192}}, "balloon_bytes_req",
       std::to_string(kPrevBytes), "DELETE FROM vm.nvmf_console_port WHERE vm_id = {vm}", -78},
      {"cpu priority: no agent queue on the bound node", "vms-cpu-priority", {{"cpu_priority", 12}}, "cpu_priority",
       std::to_string(kPrevPriority), "UPDATE vm.machine SET rhost = 88 WHERE id = {vm}", -32603},
      {"vcpu class: no agent queue on the bound node", "vms-vcpu-class", {{"vcpu_class", 4}}, "vcpu_class",
       std::to_string(kPrevClass), "UPDATE vm.machine SET rhost = 88 WHERE id = {vm}", -32603},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    // Runs before the call, so the request meets the broken state only after it has written its
    // value.
    exec(with_vm(c.setup, vm));
    json params = c.params;
    params["vm_id"] = vm;
    const auto called = call(c.method, params);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    // Each VM starts from the same previous values, so finding the old value here, together with
    // the late error code, means the write was undone.
    EXPECT_EQ(column(vm, c.column), c.before);
    EXPECT_EQ(locked(vm), "f");
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// A handler cancelled between its write and its command (the request ended): the service's task
// group puts the value back and releases the lock.
TEST_F(RuntimeSettings, ACancelledBalloonLeavesTheVmAsItWas) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::int32_t vm = make_vm();
  // The stand's cluster database, reached with the administrator's login.
  std::string url = nivaro_test::env_or_empty("NIVARO_TEST_PG_ADMIN_URL");
  // Keeps the administrator's URL up to and including its last slash and puts the current database
  // name after it, so the held table is the one this suite uses. Whatever followed that slash is
  // dropped.
  url = url.substr(0, url.rfind('/') + 1) + scalar("SELECT current_database()");
  // Holding this table stalls the handler at the point where it reads the VM's view: after the
  // lock and the write, before the command. That makes the moment of cancellation predictable.
  auto held = std::make_unique<nivaro_test::HeldTable>(url, "vm.nvmf_console_port");
  bool cancelled = false;
  with_frame("vms-balloon", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    // Ends once the balloon holds the lock: the handler then waits for its view of the VM.
    auto took_lock = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls the database every 5 ms. Waiting on the timer gives the loop back, so the balloon
      // handler running on the same loop can reach its lock in the meantime.
      while (locked(vm) != "t") {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // The || operator finishes with the first side that succeeds and cancels the other.
    // took_lock() ending first therefore cancels the balloon in mid-flight, and index 1 says that
    // this side won.
    auto out = co_await (ndd::frame::run_settled(ctx, vmm::vms_balloon(ctx, {.vm_id = vm, .bytes = 8192})) || took_lock());
    cancelled = out.index() == 1;
    // This is HeldTable's own release, not the unique_ptr's. It comes after the race is decided;
    // letting go earlier could allow the handler to get past the table and send its command.
    held->release();
  });
  // Without this check the two below could pass for another reason, such as the balloon failing by
  // itself. They read the final state, because with_frame waits for the undo tasks as well.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(column(vm, "balloon_bytes_req"), std::to_string(kPrevBytes));
  EXPECT_EQ(locked(vm), "f");
}

// ---- vms-cpu-priority and vms-vcpu-class ----------------------------------------------------------

TEST_F(RuntimeSettings, CpuPriorityAndVcpuClassRelayAndTheirReplyFinishesThem) {
  // Same path as the balloon but without holding the VM lock. The agent's answer decides whether
  // the value stays: a refusal restores it, except that vcpu class treats code -3 as a success.
  struct Case {
    const char* name;
    const char* method;
    const char* field;
    std::int32_t value;
    Vm vm;
    std::int32_t node;
    json reply;
    std::string after;          // the column once the reply is in
    std::string client_result;  // the client's result message, "" for an error answer
    bool client_error;
  };
  const json ok = {{"result", {{"code", 1}, {"data", json::object()}}}};
  const json refused = {{"error", {{"code", -17}, {"message", "no"}}}};
  const json not_running = {{"error", {{"code", -3}, {"message", "not running"}}}};
  // The same not_running reply is given to both methods. Priority 5 goes back to 7 and the client
  // gets an error; class 3 stays 3 and the client gets a result with a message.
  const Case cases[] = {
      {"cpu priority applied", "vms-cpu-priority", "cpu_priority", 20, {}, kPoolNode, ok, "20", "", false},
      {"cpu priority refused: put back", "vms-cpu-priority", "cpu_priority", 1, {.rhost = "87"}, kBoundNode, refused,
       std::to_string(kPrevPriority), "", true},
      {"cpu priority -3 is a refusal too", "vms-cpu-priority", "cpu_priority", 5, {}, kPoolNode, not_running,
       std::to_string(kPrevPriority), "", true},
      {"vcpu class applied on a bound VM", "vms-vcpu-class", "vcpu_class", 0, {.rhost = "87"}, kBoundNode, ok, "0", "",
       false},
      {"vcpu class refused: put back", "vms-vcpu-class", "vcpu_class", 5, {}, kPoolNode, refused,
       std::to_string(kPrevClass), "", true},
      {"vcpu class while the VM does not run: kept", "vms-vcpu-class", "vcpu_class", 3, {}, kPoolNode, not_running,
       "3", "vCPU class modified while VM id=={vm} was not running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    const auto called = call(c.method, {{"vm_id", vm}, {c.field, c.value}});
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_TRUE(called.result->relayed());
    // The new value is in the table before the agent has answered, so a refusal has to undo it.
    EXPECT_EQ(column(vm, c.field), std::to_string(c.value));
    EXPECT_EQ(locked(vm), "f");

    auto got = commands(called.rpc_id);
    ASSERT_EQ(got.size(), 1u);
    const auto& [node, m] = got[0];
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(m.json.at("method"), c.method);
    const json& sent = m.json.at("params");
    EXPECT_EQ(sent.at("item").at("id"), vm);
    // The item of a bound VM carries no pool; only the vCPU class names the node in its params.
    const bool bound = c.node == kBoundNode;
    EXPECT_EQ(sent.contains("node_id"), bound && std::string(c.method) == "vms-vcpu-class");
    EXPECT_EQ(sent.at("item").contains("pool"), !bound);
    auto record = vi(called.rpc_id);
    ASSERT_TRUE(record);
    const std::int32_t prev = std::string(c.method) == "vms-cpu-priority" ? kPrevPriority : kPrevClass;
    const char* kind = std::string(c.method) == "vms-cpu-priority" ? "cpu_priority" : "vcpu_class";
    // The kind says which column an undo applies to. For class 5 on a fresh VM the record holds
    // applied 5 and prev 2.
    EXPECT_EQ(record->params,
              (json{{"prev_setting", {{"applied", c.value}, {"kind", kind}, {"prev", prev}}}, {"vm_id", vm}}));
    auto pending = job(called.rpc_id);
    ASSERT_TRUE(pending);
    // No lock was taken, so the reply must not release one; it could belong to another request.
    EXPECT_FALSE(pending->vm_locked);

    ASSERT_TRUE(deliver(called.rpc_id, c.reply));
    auto replies = client_replies(called.rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].contains("error"), c.client_error);
    if (!c.client_result.empty())
      EXPECT_EQ(replies[0].at("result").at("data").at("message"),
                with_vm(c.client_result, vm));
    // Compared after the reply: the sent value if it was applied or kept, otherwise 7 for the
    // priority or 2 for the class.
    EXPECT_EQ(column(vm, c.field), c.after);
    EXPECT_FALSE(job(called.rpc_id));
  }
}

// An offline VM takes the value at its next start: answered at once, nothing sent or stored.
TEST_F(RuntimeSettings, AnOfflineVmIsAnsweredAtOnce) {
  const struct {
    const char* method;
    const char* field;
    std::int32_t value;
    const char* message;
  } cases[] = {
      {"vms-cpu-priority", "cpu_priority", 11, "VM id=={} has been modified cpu-priority to 11 in-place since the VM "
                                               "is offline"},
      {"vms-vcpu-class", "vcpu_class", 1, "VM id=={} has been modified vcpu_class to 1 in-place since the VM is "
                                          "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Only the observed status is 1; the wanted status in the machine row is still 3. The answer
    // therefore depends on what was observed, not on what was asked for.
    const std::int32_t vm = make_vm({.observed = 1});
    const auto called = call(c.method, json::array({vm, c.value}));
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_FALSE(called.result->relayed());
    auto answered = *called.result;
    // data() is called on an rvalue, so a copy is moved from and the const result stays intact.
    // fmt::runtime is needed because the format string comes from the table and is not a
    // compile-time constant.
    EXPECT_EQ(std::move(answered).data(), (json{{"message", fmt::format(fmt::runtime(c.message), vm)}}));
    EXPECT_EQ(column(vm, c.field), std::to_string(c.value));
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    EXPECT_TRUE(commands(called.rpc_id).empty());
  }
}

// The undo steps: the value goes back only while it still holds what was written; the lock
// release is logged when the VM is gone.
TEST_F(RuntimeSettings, TheGuardsLeaveALaterChangeAlone) {
  const std::int32_t vm = make_vm();
  // The column now holds 15, as if someone had changed it after the request wrote 9. Restoring 4
  // would wipe out that later change.
  exec(fmt::format("UPDATE vm.machine SET cpu_priority = 15 WHERE id = {}", vm));
  with_frame("vms-cpu-priority", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    // The result is true although no row changes: finding another value than the applied 9 counts
    // as a finished undo, not as a failure.
    EXPECT_TRUE(co_await dvm::revert_setting(
        ctx.cleanup(), {"test", "vms-cpu-priority", vm,
                        ndd::stores::contexts::PrevVmSetting{
                            ndd::stores::contexts::PrevVmSetting::CpuPriority{.applied = 9, .prev = 4}}}));
  });
  EXPECT_EQ(column(vm, "cpu_priority"), "15");

  // Created only now, so warnings from the revert above are not captured.
  ScopedCapture capture(Level::Warn);
  with_frame("vms-balloon", [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    // Ids in this suite count up from 701, so 999999 matches no VM. The release reports false
    // rather than throwing, and leaves a warning with the method, the id and the database error.
    EXPECT_FALSE(co_await vmm::release_vm_lock(ctx.cleanup(), {"test", "vms-balloon", 999999}));
  });
  EXPECT_EQ(capture
                .with_message("vms-balloon: compensating unlock_vm failed vm_id=999999: " +
                              ndd::db::DbError::record_not_found("vm.machine id=999999").text())
                .size(),
            1u);
}

}  // namespace
}  // namespace runtime_settings_test
