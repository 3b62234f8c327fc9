// vm-set end to end: the parameters as the router reads them, the method against a migrated
// database and the request stores, its command taken by VM agents played on the real broker
// (node queues node_96 and node_97; node 98 has none), the cluster manager played over ZeroMQ
// (pool z96 runs on node 96), and the agent's answer handed to the VM agents' reply area, which
// answers the client once. What each path leaves behind: the settings, the pending records, the
// journal row; and the settings put back by the request's time-out.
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
#include "domain/vm/reverts.hpp"
#include "callbacks/vm/area.hpp"
#include "core/runtime/task_group.hpp"
#include "background/async_timeout.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/vm_set.hpp"
#include "methods/vm/vms_cpu_priority.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/held_table.hpp"
#include "support/reply_stand.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace vm_set_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
using ndd::error::DispatcherError;
using nlohmann::json;

// Node 96 is where both the seeded pool row and the cluster manager's fixed answer place z96, so a
// VM with no rhost is expected there. Node 97 is reached only through a VM's rhost. The two ids
// must differ, or the relay test could not tell which of the two picked the node.
constexpr std::int32_t kPoolNode = 96;
constexpr std::int32_t kBoundNode = 97;
constexpr std::int32_t kBootMedia = 5;
constexpr std::int64_t kGiB = 1073741824;

// Shared by the tests of this suite, which run against one database, so that no two VMs collide.
// make_vm increments before use, so the first VM is 901; the dataset guid and the console port are
// derived from the same number.
std::int32_t last_vm = 900;

// Every VM starts as: name 'vm<id>', 2 vCPUs, 2 GiB, description 'before', boot medium 0, in vDC 8.
constexpr const char* kBefore = "vm{vm}|2|2147483648|before|0";

// Errors are compared in their JSON-RPC form, with the code and message that form carries, rather
// than by the error's internal kind.
std::int32_t code_of(const DispatcherError& e) { return e.to_jsonrpc_response(std::nullopt).code; }
// A missing message reads as an empty string, so a comparison with "" would not tell the two
// apart.
std::string message_of(const DispatcherError& e) { return e.to_jsonrpc_response(std::nullopt).message.value_or(""); }

// ---- parameters -----------------------------------------------------------------------------------

TEST(VmSetParams, AreReadAndCheckedAsTheRouterDoes) {
  // One request and its expected outcome. The rows need no database, since parse is called
  // directly on a request built in memory.
  struct Case {
    const char* name;
    json params;  // null: no params at all
    std::int32_t code;  // 0: decoded
    std::string message;  // "" not compared
  };
  // The rows mark what parsing refuses by itself: the shape of the params, the name, and a
  // whole-number ram that is no multiple of 4096. 4097 and the text "-1" fail that last test,
  // while -4096 passes it although it is negative. 4097.5 and "abc" are not whole numbers and pass
  // too; the method refuses letters later with -3232. The id 2147483648 is one more than a signed
  // 32-bit integer holds.
  const Case cases[] = {
      {"no params", nullptr, -32602, "missing field `id`"},
      {"no settings", {{"id", 5}}, -32602, "missing field `vm_params`"},
      {"empty settings", {{"id", 5}, {"vm_params", json::object()}}, 0, ""},
      {"id 0, the settings not looked at", {{"id", 0}, {"vm_params", {{"name", nullptr}}}}, -32602,
       "id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"id too large", {{"id", 2147483648LL}, {"vm_params", json::object()}}, -32602, ""},
      {"id a float", {{"id", 5.0}, {"vm_params", json::object()}}, -32602, ""},
      {"by position, one element", json::array({5}), -32602, "invalid length 1, expected struct Params with 2 elements"},
      {"by position, three elements", json::array({5, json::object(), 1}), -32602,
       "invalid length 3, expected fewer elements in array"},
      {"six settings by position", {{"id", 5}, {"vm_params", json::array({"a", 1, 2, 3, 4, 5})}}, -32602,
       "invalid length 6, expected fewer elements in array"},
      {"name null", {{"id", 5}, {"vm_params", {{"name", nullptr}}}}, -3211, "name param cannot be null"},
      {"name empty", {{"id", 5}, {"vm_params", {{"name", ""}}}}, -3212, ""},
      {"name of spaces", {{"id", 5}, {"vm_params", {{"name", "   "}}}}, -3212, ""},
      {"name a no-break space", {{"id", 5}, {"vm_params", {{"name", "\u00a0"}}}}, -3212, ""},
      {"name a number", {{"id", 5}, {"vm_params", {{"name", 7}}}}, -3212,
       "name param must be a non-empty string without leading/trailing whitespace"},
      {"name true", {{"id", 5}, {"vm_params", {{"name", true}}}}, -3212, ""},
      {"ram 4097", {{"id", 5}, {"vm_params", {{"ram", 4097}}}}, -3234,
       "ram param value must be a multiple of 4096 (4 KiB)"},
      {"ram the text -1", {{"id", 5}, {"vm_params", {{"ram", "-1"}}}}, -3234, ""},
      {"name and ram bad: the name wins", {{"id", 5}, {"vm_params", {{"name", 7}, {"ram", 4097}}}}, -3212, ""},
      {"ram left to the method", {{"id", 5}, {"vm_params", {{"ram", 4097.5}}}}, 0, ""},
      {"ram text +8192", {{"id", 5}, {"vm_params", {{"ram", "+8192"}}}}, 0, ""},
      {"ram -4096", {{"id", 5}, {"vm_params", {{"ram", -4096}}}}, 0, ""},
      {"ram letters", {{"id", 5}, {"vm_params", {{"ram", "abc"}}}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null in the table stands for a request created without params at all, which is a different
    // call from one whose params are an empty object.
    const auto request = c.params.is_null() ? ndd::jsonrpc::JsonRpcRequest::create("vm-set")
                                            : ndd::jsonrpc::JsonRpcRequest::create("vm-set", c.params);
    auto parsed = vmm::VmSetParams::parse(request);
    // Rows that should decode stop here, because calling error() further down needs a failed
    // parse.
    if (c.code == 0) {
      EXPECT_TRUE(parsed) << parsed.error().debug_string();
      continue;
    }
    // ASSERT rather than EXPECT: a row that decodes against expectation has no error to read, so
    // the test ends there.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(code_of(parsed.error()), c.code);
    if (!c.message.empty()) EXPECT_EQ(message_of(parsed.error()), c.message);
  }

  // The array form, present nulls kept apart from absent members, unknown keys passed over.
  auto by_position =
      vmm::VmSetParams::parse(ndd::jsonrpc::JsonRpcRequest::create("vm-set", json::array({5, json::array({"N", 2})})));
  // ["N", 2] fills the settings in the order name, cpus; the three positions not given serialise
  // as null.
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->id, 5);
  EXPECT_EQ(by_position->vm_params.serialize(),
            (json{{"boot_media", nullptr}, {"cpus", 2}, {"description", nullptr}, {"name", "N"}, {"ram", nullptr}}));
  auto nulls = vmm::VmSetParams::parse(ndd::jsonrpc::JsonRpcRequest::create(
      "vm-set", json{{"id", 5}, {"vm_params", {{"description", nullptr}, {"cpu", 4}}}}));
  ASSERT_TRUE(nulls);
  // The optional tells whether the member was sent, and the JSON value inside it may itself be
  // null. Turning a sent null into an empty optional would make clearing the description look like
  // leaving it alone.
  EXPECT_TRUE(nulls->vm_params.description.has_value());
  // The request said "cpu", which is not the member "cpus", so it is passed over as unknown and
  // the setting stays absent.
  EXPECT_FALSE(nulls->vm_params.cpus.has_value());
}

// ---- the method -----------------------------------------------------------------------------------

ndd::auth::CallerGrants global_grants() { return nivaro_test::FrameSetup::unrestricted_grants(); }
// Grants for one vDC through role 981, the role seeded for users 951 and 952. They are handed
// straight to the request and are independent of the seeded user_role_scope rows, so a test can
// make the two disagree.
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 981});
  return g;
}

// Who calls: user 1 unrestricted unless said otherwise.
struct Caller {
  std::int32_t uid = 1;
  ndd::auth::CallerGrants grants = global_grants();
};

// What varies between the VMs under test: the status id written to vm.status_map, and the node the
// VM is bound to. The status column of vm.machine is 3 for every VM made here, whatever observed
// says.
struct Vm {
  std::int32_t observed = 3;
  // Pasted into the INSERT without quotes, so it has to be SQL text: "NULL" leaves the VM unbound,
  // "97" binds it to node 97.
  const char* rhost = "NULL";
};

// Joins the shared stand to vm-set: making VMs, reading their settings back as one string, and
// calling the method. The stand is raised once for the suite, so tests keep apart by using fresh
// VMs instead of cleaning up.
class VmSet : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    // The pieces depend on each other. The cluster answer names the pool and node seeded below.
    // Node 98 has a database row but is left out of vm_nodes, which is what makes a publish to it
    // fail. User 951 holds role 981 in vDC 8, where make_vm puts its VMs, and user 952 holds it in
    // vDC 9, where there are none.
    vm_stand_up({.name = "vmset",
                 .handler = &ndd::callbacks::vm::handle_vi_reply,
                 .vm_nodes = {kPoolNode, kBoundNode},
                 .cluster = answer_always(R"({"response":[["zpool_z96",true,"up",96]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (96, 'n96', '10.96.0.1', 68719476736, 32), (97, 'n97', '10.97.0.1', 68719476736, 32),
                       (98, 'n98', '10.98.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
                       VALUES (9600, 'z96', 96, '10.0.0.96', 1, 1, '10.9.0.96');
                   INSERT INTO storage.boot_media (id, name, src) VALUES (5, 'installer', '/iso/installer.iso');
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b96', 'freebsd-14-set', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (8, 'eight', 100, 1000, 100), (9, 'nine', 100, 1000, 100);
                   INSERT INTO management.a_role (id, name) VALUES (981, 'set-r');
                   INSERT INTO management.an_user (id, name, active) VALUES (951, 'in-eight', true),
                       (952, 'in-nine', true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (951, 981), (952, 981);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
                       (951, 981, 1, 8), (952, 981, 1, 9);
                 )"});
  }

  // Inserts a complete VM and returns its id. The dataset comes first because the machine row
  // refers to its guid. The console port row is part of what the method reads to build the agent's
  // item; without it the call fails with -78. The fixed modified time lets a test see whether the
  // row was touched.
  static std::int32_t make_vm(const Vm& vm = {}) {
    const std::int32_t id = ++last_vm;
    // For VM 901 this gives dataset 'z96/.vm/000000901' with guid 9600901, VM name 'vm901' and
    // console port 21901.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z96/.vm/{0:09}', 9600, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, description, created, modified)
          VALUES ({0}, 8, 'vm{0}', 3, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b96', 4, 2147483648, 2, 9600, {1}, 0,
                  true, {2}, 'before', '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {3}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {4});
    )",
                     id, 9600000 + id, vm.rhost, vm.observed, 21000 + id));
    return id;
  }
  // name|cpu_count|memory_count|description|boot_media
  static std::string settings(std::int32_t vm) {
    // concat_ws drops NULL arguments, so the coalesce is needed: without it a cleared description
    // would vanish, and the boot medium would sit in the description's place.
    return scalar(fmt::format(
        "SELECT concat_ws('|', name, cpu_count, memory_count, coalesce(description, '<null>'), boot_media) "
        "FROM vm.machine WHERE id = {}",
        vm));
  }
  static std::string before(std::int32_t vm) { return with_vm(kBefore, vm); }

  // Runs body(ctx, request) for a request of `method` on a loop of its own until the body and
  // every task it left to the services' task group have ended; the request's rpc_id (with its
  // journal row).
  static std::string with_frame(const std::string& method, const json& params, const FrameBody& body,
                                const Caller& who = {}) {
    return run_request(method, params, {.grants = who.grants, .caller = {.uid = who.uid}}, body);
  }

  // vm-set called as the router would: params read by the method's record.
  static Called call(const json& params, const Caller& who = {}) {
    // A failed parse is returned as the method's result, so a test sees parameter errors and the
    // method's own refusals in the same place, called.result.
    return call_method("vm-set", params, {.grants = who.grants, .caller = {.uid = who.uid}},
                       [](ndd::frame::RouteContext& ctx,
                          const ndd::jsonrpc::JsonRpcRequest& request) -> asio::awaitable<ndd::frame::MethodResult> {
                         auto p = vmm::VmSetParams::parse(request);
                         if (!p) co_return ndd::unexpected(p.error());
                         // The params are moved into the method, so p must not be read after this.
                         co_return co_await vmm::vm_set(ctx, std::move(*p));
                       });
  }

  // A request waiting for its agent has two records, the job and the VM item. Both have to be
  // gone, since a leftover could still be finalised by a time-out after the client was answered.
  static void expect_nothing_pending(const std::string& rpc_id) {
    EXPECT_FALSE(job(rpc_id));
    EXPECT_FALSE(vi(rpc_id));
  }
};

// A VM that runs or not, bound or not: the values are written at once and the VM's item with them
// relayed to the node serving it; the agent's answer finishes the request once.
TEST_F(VmSet, WritesRelaysAndTheAgentsAnswerFinishesIt) {
  // One round trip from the call to the client's answer. The text in written is used twice:
  // against the database right after the call, and against the item the agent receives.
  struct Case {
    const char* name;
    Vm vm;
    json vm_params;
    const char* written;  // the settings once written ("{vm}" is the VM's id)
    std::int32_t node;
    bool agent_fails;
    const char* prev_setting;  // the values replaced as kept in the carrier; "" not compared
  };
  // The first row sends cpus as the text "4" and expects the number 4 in the database and in the
  // item. The last row uses 16 vCPUs and 536870912 bytes, the upper end of the cpus range and the
  // lower end of the ram range, so it also shows that both ends are accepted.
  const Case cases[] = {
      {"a running VM, all five; the agent applies them",
       {},
       {{"name", "web 1"}, {"cpus", "4"}, {"ram", kGiB}, {"description", nullptr}, {"boot_media", kBootMedia}},
       "web 1|4|1073741824|<null>|5", kPoolNode, false,
       R"({"boot_media":{"applied":5,"prev":0},"cpu_count":{"applied":4,"prev":2},)"
       R"("description":{"applied":null,"prev":"before"},"kind":"vm_settings",)"
       R"("memory_count":{"applied":1073741824,"prev":2147483648},"name":{"applied":"web 1","prev":"vm{vm}"}})"},
      {"a stopped VM bound to its node: relayed the same; the agent applies it",
       {.observed = 1, .rhost = "97"},
       {{"ram", std::to_string(kGiB)}, {"description", "after"}},
       "vm{vm}|2|1073741824|after|0", kBoundNode, false,
       R"({"boot_media":null,"cpu_count":null,"description":{"applied":"after","prev":"before"},"kind":"vm_settings",)"
       R"("memory_count":{"applied":1073741824,"prev":2147483648},"name":null})"},
      {"the agent refuses: every value goes back",
       {},
       {{"name", "other"}, {"cpus", 16}, {"ram", 536870912}, {"description", "after"}, {"boot_media", "5"}},
       "other|16|536870912|after|5", kPoolNode, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    // Plants a cached check result, so that the end of the loop can tell whether the agent's
    // answer dropped it.
    stores().check_results().cache_config_check_result(vm, {.status = "match", .actual_hash = "h"});
    const auto called = call({{"id", vm}, {"vm_params", c.vm_params}});
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    // Relayed means that no answer is due from this call itself; the client is answered when the
    // agent's reply is delivered below.
    EXPECT_TRUE(called.result->relayed());
    const std::string written = with_vm(c.written, vm);
    // The database already holds the new values here, before the agent has said anything. That is
    // why a refusal or a time-out has something to undo.
    EXPECT_EQ(settings(vm), written);
    // The VM stays unlocked while the command is pending, so another request can change it
    // meanwhile; the undo has to allow for that.
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)), "f");

    // The command: the item as the agent sees the VM now, to the node that serves it.
    auto got = commands(called.rpc_id);
    // Ends the test on any other count, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    const auto& [node, m] = got[0];
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(m.properties, command_properties(called.rpc_id, services().config.amqp_queue_prefix + "2dispatcher"));
    ASSERT_TRUE(m.json.is_object());
    // The counts of members here and in params keep the replaced values from leaking to the agent:
    // it gets the item alone, while prev_setting stays in the pending record.
    EXPECT_EQ(m.json.size(), 4u) << m.json;
    EXPECT_EQ(m.json.at("id"), called.rpc_id);
    EXPECT_EQ(m.json.at("jsonrpc"), "2.0");
    EXPECT_EQ(m.json.at("method"), "vm-set");
    ASSERT_EQ(m.json.at("params").size(), 1u);
    const json& item = m.json.at("params").at("item");
    EXPECT_EQ(item.at("id"), vm);
    // Rebuilds the text that settings() yields from the item's own member names (cpus, ram,
    // boot_media_id), with a null description written as <null>, so that one string checks both
    // the row and the command.
    EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", item.at("name").get<std::string>(), item.at("cpus").get<int>(),
                          item.at("ram").get<std::int64_t>(),
                          item.at("description").is_null() ? "<null>" : item.at("description").get<std::string>(),
                          item.at("boot_media_id").get<int>()),
              written);
    // A VM bound to its node is sent without its pool.
    EXPECT_EQ(item.value("pool_name", json()), c.node == kPoolNode ? json("z96") : json()) << item;

    // The pending records: the request's params with the values replaced.
    auto record = vi(called.rpc_id);
    // Ends the test if there is no record, since the checks below dereference it.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, "vm-set");
    EXPECT_EQ(record->vm_id, vm);
    EXPECT_EQ(record->jobs_required, 1);
    // The pool is kept in the record even for the VM bound to node 97, whose item was sent without
    // a pool name.
    EXPECT_EQ(record->pool_guid, "9600");
    EXPECT_EQ(record->pool_name, "z96");
    ASSERT_TRUE(record->params);
    // The record keeps the values as the client sent them, so cpus "4" stays text, and fills in
    // absent settings as null. From vm_params alone an absent description and one set to null look
    // the same. prev_setting keeps them apart: null for a column not written, an object with
    // "applied": null for one that was cleared.
    json stored_params = c.vm_params;
    for (const char* key : {"name", "cpus", "ram", "description", "boot_media"})
      if (!stored_params.contains(key)) stored_params[key] = nullptr;
    EXPECT_EQ(record->params->at("id"), vm);
    EXPECT_EQ(record->params->at("vm_params"), stored_params);
    EXPECT_EQ(record->params->at("prev_setting").at("kind"), "vm_settings");
    // The applied value is kept beside the previous one because the undo needs both: it restores
    // prev where the column still holds applied.
    if (*c.prev_setting) EXPECT_EQ(record->params->at("prev_setting"), json::parse(with_vm(c.prev_setting, vm)));
    auto pending = job(called.rpc_id);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->method, "vm-set");
    // The client's own queue is kept here, while the command's reply queue is the dispatcher's.
    // The agent's answer therefore comes back to the dispatcher first and is passed on from there.
    EXPECT_EQ(pending->reply_to, client().queue());
    EXPECT_TRUE(pending->sync);
    EXPECT_EQ(pending->required, 1);
    EXPECT_FALSE(pending->vm_locked);
    // Checked before the agent's answer is delivered, so that the single reply counted below is
    // known to follow from it.
    EXPECT_TRUE(no_client_reply(called.rpc_id));

    // The agent answers.
    const json reply = c.agent_fails ? json{{"error", {{"code", -3301}, {"message", "cannot set"}}}}
                                     : json{{"result", {{"code", 1}, {"data", json::object()}}}};
    // Plays the agent's answer through the reply handler named in SetUpTestSuite. Everything
    // checked after this line is that handler's work, not the method's.
    ASSERT_TRUE(deliver(called.rpc_id, reply));
    const auto replies = client_replies(called.rpc_id);
    // Exactly one: a second reply would mean that the request was finished twice.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("id"), called.rpc_id);
    if (c.agent_fails) {
      EXPECT_EQ(replies[0].at("error").at("code"), -3301) << replies[0];
      EXPECT_EQ(replies[0].at("error").at("message"), "cannot set");
    } else {
      EXPECT_EQ(replies[0].at("result").at("code"), 1) << replies[0];
    }
    // The same value is expected whether the agent applied the change or refused it, so this
    // column does not tell the two apart.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
    EXPECT_EQ(journal(called.rpc_id, "replied"), "t");
    // On a refusal the row must equal its starting text in all five settings, including those that
    // the third case changed from a text value such as boot medium "5".
    EXPECT_EQ(settings(vm), c.agent_fails ? before(vm) : written);
    // Only a change the agent made forgets the VM's cached configuration check.
    EXPECT_EQ(stores().check_results().check_result_cache_get(vm).has_value(), c.agent_fails);
    expect_nothing_pending(called.rpc_id);
  }
}

// The agent's refusal puts back only what still holds the value written: a column another request
// changed meanwhile keeps that change.
TEST_F(VmSet, ARefusalLeavesALaterChangeAlone) {
  const std::int32_t vm = make_vm();
  const auto called = call({{"id", vm}, {"vm_params", {{"name", "mine"}, {"cpus", 8}}}});
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  // Plays another request writing between this one's command and its answer. cpu_count now holds
  // 6, not the 8 that this request applied.
  exec(fmt::format("UPDATE vm.machine SET cpu_count = 6 WHERE id = {}", vm));
  ASSERT_TRUE(deliver(called.rpc_id, json{{"error", {{"code", -1}, {"message", "no"}}}}));
  // The undo decides column by column. The name still holds "mine" and goes back to the VM's own;
  // cpu_count holds 6 instead of 8 and is left alone. Restoring the whole row would have lost the
  // 6.
  EXPECT_EQ(settings(vm), with_vm("vm{vm}|6|2147483648|before|0", vm));
  EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
}

TEST_F(VmSet, NothingToUpdateIsAnsweredAtOnce) {
  // A description that is a number counts as not given, in contrast to a bad cpus or ram, which is
  // refused with an error. An unknown key is passed over in the same way, so all three rows leave
  // no column to write.
  const json cases[] = {json::object(), {{"description", 5}}, {{"unknown", 1}}};
  for (const auto& vm_params : cases) {
    SCOPED_TRACE(vm_params.dump());
    const std::int32_t vm = make_vm();
    const auto called = call({{"id", vm}, {"vm_params", vm_params}});
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    EXPECT_FALSE(called.result->relayed());
    // data() is called on an rvalue and called is const, so the result is copied first.
    auto answered = *called.result;
    EXPECT_EQ(std::move(answered).data(),
              (json{{"result", {{"code", 1}, {"message", fmt::format("Nothing to update for vm_id == {}", vm)}}}}));
    EXPECT_EQ(settings(vm), before(vm));
    // An unchanged modified time shows that the row was not updated at all, which comparing the
    // settings alone could not show.
    EXPECT_EQ(scalar(fmt::format("SELECT modified = '2023-11-14 22:13:20+00' FROM vm.machine WHERE id = {}", vm)), "t");
    expect_nothing_pending(called.rpc_id);
    EXPECT_TRUE(commands(called.rpc_id).empty());
  }
}

TEST_F(VmSet, RefusalsWriteNothing) {
  // One refusal. The setup runs on the VM before the call, and missing_vm uses an id for which no
  // row exists.
  struct Case {
    const char* name;
    json vm_params;
    const char* setup;  // "{vm}" is the VM's id
    Caller who;
    std::int32_t code;
    std::string message;  // "{vm}" is the VM's id
    bool missing_vm = false;
  };
  // Rows with two faults fix the order of the checks: a bad cpus is reported even when the VM does
  // not exist, but an accepted migration is reported before a bad cpus. 4294967297 is 2^32 + 1 and
  // would pass as 1 if it were cut to 32 bits. Both ram limits are missed by 4096, so the values
  // get past the parser's multiple-of-4096 test. User 951 with grants for vDC 9 finds the VM
  // through the seeded scope and is then denied by the grants, whereas user 952 does not find it.
  const Case cases[] = {
      {"cpus null", {{"cpus", nullptr}}, "", {}, -3221, "empty cpus param"},
      {"cpus a float", {{"cpus", 4.0}}, "", {}, -3222, "Bad cpus param value"},
      {"cpus the text 4.0", {{"cpus", "4.0"}}, "", {}, -3222, "Bad cpus param value"},
      {"cpus beyond 32 bits", {{"cpus", 4294967297LL}}, "", {}, -3222, "Bad cpus param value"},
      {"cpus 0", {{"cpus", 0}}, "", {}, -3223, "cpus param value is out of range 1..16"},
      {"cpus -1", {{"cpus", -1}}, "", {}, -3223, "cpus param value is out of range 1..16"},
      {"cpus 17", {{"cpus", 17}}, "", {}, -3223, "cpus param value is out of range 1..16"},
      {"ram null", {{"ram", nullptr}}, "", {}, -3231, "empty ram param"},
      {"ram letters", {{"ram", "lots"}}, "", {}, -3232, "Bad ram param value"},
      {"ram a page below the floor", {{"ram", 536870912 - 4096}}, "", {}, -3233,
       "ram param value is out of range 536870912..137438953472"},
      {"ram above the ceiling", {{"ram", 137438953472LL + 4096}}, "", {}, -3233,
       "ram param value is out of range 536870912..137438953472"},
      {"boot media null", {{"boot_media", nullptr}}, "", {}, -3242, "empty boot_media param"},
      {"boot media text", {{"boot_media", "iso"}}, "", {}, -3243, "Bad boot_media param value"},
      {"boot media unknown", {{"boot_media", 77}}, "", {}, -3244, "Boot media id == 77 doesn't exists"},
      {"settings are checked before the VM", {{"cpus", 0}}, "", {}, -3223, "cpus param value is out of range 1..16",
       true},
      {"a locked VM", {{"cpus", 4}}, "UPDATE vm.machine SET locked = true WHERE id = {vm}", {}, -3219, "VM is locked"},
      {"a migration accepted, before the settings", {{"cpus", 0}},
       "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
       "VALUES (gen_random_uuid(), {vm}, 1, 'accepted', 'preparing', 0)",
       {}, -1611, "Another migration is already in progress for this VM"},
      {"no VM", {{"cpus", 4}}, "", {}, -3203, "No VM with ID=={vm} in users scope", true},
      {"a vDC the user holds no role in", {{"cpus", 4}}, "", {.uid = 952, .grants = vdc_grants(9)}, -3203,
       "No VM with ID=={vm} in users scope"},
      {"found, but no grant covers its vDC", {{"cpus", 4}}, "", {.uid = 951, .grants = vdc_grants(9)}, -403,
       "Access denied"},
      {"no grants at all", {{"name", "x"}}, "", {.uid = 951, .grants = {}}, -403, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing VM gets an id far above those make_vm hands out, for example 999930 when the
    // counter is at 930. The counter still moves on, so each such row has an id of its own.
    const std::int32_t vm = c.missing_vm ? 999000 + last_vm++ : make_vm();
    if (*c.setup) exec(with_vm(c.setup, vm));
    const auto called = call({{"id", vm}, {"vm_params", c.vm_params}}, c.who);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    EXPECT_EQ(message_of(called.result.error()), with_vm(c.message, vm));
    // With no VM there is no row to compare, so the check is skipped for those cases.
    if (!c.missing_vm) EXPECT_EQ(settings(vm), before(vm));
    expect_nothing_pending(called.rpc_id);
    EXPECT_TRUE(commands(called.rpc_id).empty());
  }
}

// The same refusal for a VM the caller may reach: a user whose role covers the VM's vDC.
TEST_F(VmSet, AUserWhoseRoleCoversTheVdcChangesIt) {
  // The VM is in vDC 8. User 951 is accepted because both sides agree: the seeded scope lets the
  // user find the VM, and the grants passed with the call cover its vDC.
  const std::int32_t vm = make_vm();
  const auto called = call({{"id", vm}, {"vm_params", {{"name", "scoped"}}}}, {.uid = 951, .grants = vdc_grants(8)});
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  EXPECT_EQ(settings(vm), with_vm("scoped|2|2147483648|before|0", vm));
  // This answer has no data member, and the request is still finished with one reply.
  ASSERT_TRUE(deliver(called.rpc_id, json{{"result", {{"code", 1}}}}));
  EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
}

// A failure once the values are written: they go back, and no pending record stays (no late
// time-out reply).
TEST_F(VmSet, AFailureAfterTheWritePutsTheValuesBackAndLeavesNoRecords) {
  // Two failures at different points after the write: one while the item is being built, the other
  // when the finished command is published.
  const struct {
    const char* name;
    const char* setup;  // "{vm}" is the VM's id
    std::int32_t code;
  } cases[] = {
      {"the publish fails: no agent queue on the bound node", "UPDATE vm.machine SET rhost = 98 WHERE id = {vm}",
       -32603},
      {"the agent's view is gone", "DELETE FROM vm.nvmf_console_port WHERE vm_id = {vm}", -78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    exec(with_vm(c.setup, vm));
    const auto called = call({{"id", vm}, {"vm_params", {{"name", "lost"}, {"cpus", 3}, {"description", nullptr}}}});
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    // The setup's own change stays in the database but does not disturb this comparison, because
    // settings() reads neither rhost nor the console port.
    EXPECT_EQ(settings(vm), before(vm));
    expect_nothing_pending(called.rpc_id);
  }
}

// A handler cancelled between its write and its command (the request ended): the service's task
// group puts the values back.
TEST_F(VmSet, ACancelledRequestLeavesTheVmAsItWas) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::int32_t vm = make_vm();
  // The admin URL has its last path segment, the database name, replaced by the suite's current
  // database, since the table to hold is in that one.
  std::string url = nivaro_test::env_or_empty("NIVARO_TEST_PG_ADMIN_URL");
  url = url.substr(0, url.rfind('/') + 1) + scalar("SELECT current_database()");
  // Holding this table stops the handler at a known point: the values are written, and the read of
  // the console port that the agent's item needs cannot proceed. Without it the handler could
  // publish its command before the cancellation arrived.
  auto held = std::make_unique<nivaro_test::HeldTable>(url, "vm.nvmf_console_port");
  bool cancelled = false;
  const json params = {{"id", vm}, {"vm_params", {{"cpus", 7}}}};
  // with_frame returns only after the tasks left to the services' task group have ended, so the
  // settings can be read right after it without waiting for the undo.
  const auto rpc_id = with_frame(
      "vm-set", params,
      [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest& request) -> asio::awaitable<void> {
        // Ends once the values are written: the handler then waits for its view of the VM.
        auto wrote = [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          // Polls the database from outside the handler. The timer wait gives control back to the
          // loop between queries, so the handler can go on to its write; a plain loop here would
          // keep it from running.
          while (scalar(fmt::format("SELECT cpu_count FROM vm.machine WHERE id = {}", vm)) != "7") {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
          }
        };
        auto p = vmm::VmSetParams::parse(request);
        EXPECT_TRUE(p);
        // The || operator takes whichever side succeeds first, cancels the other and waits for it
        // to end. Index 1 means that wrote() finished first and the handler was cancelled; index 0
        // would mean that the handler ended before it could be interrupted, and the test would
        // prove nothing.
        auto out = co_await (ndd::frame::run_settled(ctx, vmm::vm_set(ctx, std::move(*p))) || wrote());
        cancelled = out.index() == 1;
        // Released inside the body, once the handler has ended, so that nothing run afterwards on
        // this loop is kept waiting for the table.
        held->release();
      });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(settings(vm), before(vm));
  expect_nothing_pending(rpc_id);
}

// A request the agent never answered: the time-out puts back what it wrote ahead of the command,
// unless the value changed since; an orphan reply's finalising leaves it.
TEST_F(VmSet, TheTimeOutPutsTheSettingBack) {
  // The finaliser gets the undo as a function and the pool through a callable, so this test can
  // drive it directly, without the periodic job around it.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, DispatcherError> { return services().postgres; },
      .stores = stores(),
      .revert_vm_setting = ndd::domain::vm::revert_speculative_vm_setting,
  };
  const auto finalize = [&](const std::string& rpc_id, const char* method, ndd::background::FinalizeReason reason) {
    // A hand-made row for the unanswered request. Its params are empty, so the values to put back
    // cannot come from here; they have to be found by the request's id.
    ndd::db::entities::api_request::UnrepliedRequest row{
        .id = *ndd::core::Uuid::parse(rpc_id), .method = method, .params = std::nullopt, .sync_req = false, .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row, reason));
  };
  // One relayed request left unanswered and then finalised. The column after is an SQL expression
  // over the VM's row, so each case compares just the settings it changed.
  const struct {
    const char* name;
    const char* method;
    json params;  // "{vm}" at "id" / "vm_id" is the VM's id
    const char* meddle;  // run before the time-out; "{vm}" is the VM's id
    ndd::background::FinalizeReason reason;
    const char* after;  // SELECT of the setting after the time-out
    const char* expected;
  } cases[] = {
      {"vm-set: put back", "vm-set", {{"vm_params", {{"cpus", 9}, {"description", "t"}}}}, "",
       ndd::background::FinalizeReason::AgentTimeout, "concat_ws('|', cpu_count, description)", "2|before"},
      {"vm-set: a column changed since stays", "vm-set", {{"vm_params", {{"cpus", 9}, {"description", "t"}}}},
       "UPDATE vm.machine SET description = 'newer' WHERE id = {vm}", ndd::background::FinalizeReason::StoreReaped,
       "concat_ws('|', cpu_count, description)", "2|newer"},
      {"vm-set: an orphan reply's finalising leaves it", "vm-set", {{"vm_params", {{"cpus", 9}}}}, "",
       ndd::background::FinalizeReason::OrphanReply, "cpu_count", "9"},
      {"cpu priority: put back", "vms-cpu-priority", {{"cpu_priority", 13}}, "",
       ndd::background::FinalizeReason::AgentTimeout, "cpu_priority", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    // Gives cpu_priority a known starting value; the last case writes 13 and expects this 1 back.
    exec(fmt::format("UPDATE vm.machine SET cpu_priority = 1 WHERE id = {}", vm));
    // A copy, because the VM's id is added to it inside the body and the table is const.
    json params = c.params;
    Called called;
    called.rpc_id = with_frame(
        c.method, params,
        [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest&) -> asio::awaitable<void> {
          // The request passed to the body was made before the id was known, so vm-set parses a
          // new one that includes it. The other method takes its record directly.
          if (std::string(c.method) == "vm-set") {
            params["id"] = vm;
            auto p = vmm::VmSetParams::parse(ndd::jsonrpc::JsonRpcRequest::create("vm-set", params));
            EXPECT_TRUE(p);
            called.result = co_await ndd::frame::run_settled(ctx, vmm::vm_set(ctx, std::move(*p)));
          } else {
            called.result = co_await ndd::frame::run_settled(ctx, vmm::vms_cpu_priority(ctx, {.vm_id = vm, .cpu_priority = 13}));
          }
        });
    ASSERT_TRUE(called.result) << called.result.error().debug_string();
    // The command is out and the record is pending, but no agent answer is delivered. This is the
    // state that the time-out finds.
    ASSERT_TRUE(vi(called.rpc_id));
    if (*c.meddle) exec(with_vm(c.meddle, vm));
    // AgentTimeout and StoreReaped undo the write. OrphanReply must not, so that case still
    // expects 9 vCPUs afterwards.
    finalize(called.rpc_id, c.method, c.reason);
    EXPECT_EQ(scalar(fmt::format("SELECT {} FROM vm.machine WHERE id = {}", c.after, vm)), c.expected);
    // The journal row is closed and the pending records are removed for every reason, including
    // the one that leaves the setting as written.
    EXPECT_NE(journal(called.rpc_id, "process_result"), "");
    expect_nothing_pending(called.rpc_id);
  }
}

}  // namespace
}  // namespace vm_set_test
