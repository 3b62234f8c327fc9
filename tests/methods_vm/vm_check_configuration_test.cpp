// vm-check-configuration end to end: the method against a migrated database and the request
// stores, its command taken by VM agents played on the real broker (node queues node_96 and
// node_97; nodes 98 and 99 have none), the cluster manager played over ZeroMQ (pool z96 runs on node 96),
// the agent's answer handed to the VM agents' reply area, which answers the client once; a second
// check within ten seconds is answered from the cached outcome without a command. The security
// events go to the stand's database.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/vm/area.hpp"
#include "core/runtime/task_group.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/vm_check_configuration.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/types.hpp"
#include "router/security_log_fixture.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace vm_check_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using nlohmann::json;

constexpr std::int32_t kPoolNode = 96;
constexpr std::int32_t kBoundNode = 97;
constexpr std::int32_t kQueuelessNode = 98;
constexpr std::int32_t kUid = 1;

std::int32_t last_vm = 960;

class VmCheck : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    vm_stand_up({.name = "vmchk",
                 .handler = &ndd::callbacks::vm::handle_vi_reply,
                 .vm_nodes = {kPoolNode, kBoundNode},
                 .cluster = answer_always(R"({"response":[["zpool_z96",true,"up",96]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (96, 'n96', '10.96.0.1', 1, 1), (97, 'n97', '10.97.0.1', 1, 1), (98, 'n98', '10.98.0.1', 1, 1),
                       (99, 'n99', '10.99.0.1', 1, 1);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
                       VALUES (9600, 'z96', 96, '10.0.0.96', 1, 1, '10.9.0.96');
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b96', 'freebsd-chk', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (8, 'eight', 100, 1000, 100), (9, 'nine', 100, 1000, 100);
                 )",
                 .then = [] {
                   services().security_postgres = services().postgres;
                   return std::string();
                 }});
  }

  // A VM of vDC 8 wanted in `status`, bound to `rhost` ("NULL" for none), its agent view complete.
  static std::int32_t make_vm(std::int32_t status = 3, const char* rhost = "NULL") {
    const std::int32_t id = ++last_vm;
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z96/.vm/{0:09}', 9600, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost)
          VALUES ({0}, 8, 'vm{0}', {2}, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b96', 4, 2147483648, 2, 9600, {1}, 0,
                  false, {3});
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {2}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {4});
    )",
                     id, 9600000 + id, status, rhost, 21000 + id));
    return id;
  }

  // Role 5 unscoped and role 3 scoped to vDC 8: the caller sees every VM.
  static ndd::auth::CallerGrants global_grants() {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = 8, .role_id = 3});
    g.scopes.push_back({.role_id = 5, .global = true});
    g.is_global = true;
    return g;
  }
  // Scoped to vDC 9 only (the VMs are in vDC 8).
  static ndd::auth::CallerGrants elsewhere_grants() {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = 9, .role_id = 2});
    return g;
  }

  // The method as the router calls it (params decoded by its record), on a loop of its own until
  // it and every task it left to the services' task group have ended. The request has its journal
  // row, the sync flag, the client's reply queue and a remote address.
  static Called call(const json& params, const ndd::auth::CallerGrants& grants = global_grants()) {
    return call_method("vm-check-configuration", params,
                       {.grants = grants, .caller = {.username = "operator", .uid = kUid}, .remote = "192.0.2.10"},
                       decoded<vmm::VmCheckConfigurationParams>(&vmm::vm_check_configuration));
  }

  // The security events about the VM, oldest first.
  static json events(std::int32_t vm) {
    return json::parse(scalar(
        "SELECT coalesce(json_agg(json_build_object('type', event_type, 'result', result, 'user', user_id, "
        "'username', username, 'name', object_name, 'remote', host(remote_ip), 'request', request_id::text, "
        "'details', details) ORDER BY id), '[]') FROM security.security_event_log "
        "WHERE object_type = 'vm' AND object_id = '" + std::to_string(vm) + "'"));
  }
};

std::string with_vm(std::string text, std::int32_t vm) {
  for (auto at = text.find("{vm}"); at != std::string::npos; at = text.find("{vm}", at))
    text.replace(at, 4, std::to_string(vm));
  return text;
}

TEST_F(VmCheck, TheAgentReadsOutTheClientIsAnsweredAndARepeatComesFromTheCache) {
  const struct {
    const char* name;
    const char* rhost;
    std::int32_t node;
    json hypervisor;  // the node's host name in the handler's event
    bool positional;
  } cases[] = {
      {"the pool's node", "NULL", kPoolNode, nullptr, false},
      {"a bound VM, by position", "97", kBoundNode, "n97", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(3, c.rhost);
    router_test::ScopedSecurityLog log(services());
    const json params = c.positional ? json::array({vm}) : json{{"vm_id", vm}, {"x", 1}};
    const auto first = call(params);
    ASSERT_TRUE(first.result) << first.result.error().debug_string();
    EXPECT_TRUE(first.result->relayed());

    // The command: its body, properties and queue.
    auto got = commands(first.rpc_id);
    ASSERT_EQ(got.size(), 1u);
    const auto& [node, m] = got[0];
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(m.routing_key, fmt::format("node_{}", c.node));
    EXPECT_EQ(m.json, (json{{"id", first.rpc_id},
                            {"jsonrpc", "2.0"},
                            {"method", "vms-configuration"},
                            {"params", {{"item", {{"id", vm}, {"pool_name", "z96"}}}}}}));
    EXPECT_EQ(m.properties, command_properties(first.rpc_id, services().config.amqp_queue_prefix + "2dispatcher"));

    // The pending records the reply area answers from.
    auto record = vi(first.rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (ndd::stores::ViRecord{.rpc_id = first.rpc_id,
                                              .method = "vm-check-configuration",
                                              .vm_id = vm,
                                              .params = json{{"node_id", c.node}},
                                              .jobs_required = 1,
                                              .pool_guid = "9600",
                                              .pool_name = "z96"}));
    auto pending = job(first.rpc_id);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->method, "vm-check-configuration");
    EXPECT_EQ(pending->reply_to, client().queue());
    EXPECT_TRUE(pending->sync);
    EXPECT_EQ(pending->required, 1);
    EXPECT_EQ(pending->uid, kUid);
    EXPECT_FALSE(pending->vm_id);
    EXPECT_FALSE(pending->vm_locked);

    // The agent reads out a configuration that differs from the database.
    ASSERT_TRUE(deliver(first.rpc_id, json{{"id", first.rpc_id},
                                           {"jsonrpc", "2.0"},
                                           {"result", {{"item", {{"name", std::to_string(vm)}, {"cores", "8"}}}}}}));
    auto replies = client_replies(first.rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    const json& data = replies[0].at("result").at("data");
    EXPECT_EQ(replies[0].at("result").at("code"), 1);
    EXPECT_EQ(data.at("status"), "mismatch");
    const std::uint32_t mismatches = data.at("mismatch_count").get<std::uint32_t>();
    EXPECT_GT(mismatches, 30u);
    EXPECT_EQ(journal(first.rpc_id, "process_result"), "3");
    EXPECT_FALSE(job(first.rpc_id));
    EXPECT_FALSE(vi(first.rpc_id));
    const auto cached = stores().check_results().check_result_cache_get(vm);
    ASSERT_TRUE(cached);

    // Within ten seconds: the cached outcome at once, nothing sent, nothing pending.
    ScopedCapture capture(Level::Info);
    const auto before = std::chrono::system_clock::now();
    const auto second = call(json{{"vm_id", vm}});
    ASSERT_TRUE(second.result) << second.result.error().debug_string();
    EXPECT_FALSE(second.result->relayed());
    json answer = ndd::frame::MethodValue(*second.result).data();
    const auto fetched_at = answer.at("meta").at("fetched_at").get<std::int64_t>();
    EXPECT_GE(fetched_at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    answer.erase("meta");
    EXPECT_EQ(answer, (json{{"mismatch_count", mismatches}, {"status", "mismatch"}}));
    EXPECT_TRUE(commands(second.rpc_id).empty());
    EXPECT_FALSE(job(second.rpc_id));
    EXPECT_FALSE(vi(second.rpc_id));
    auto outcome = capture.with_message("vm-check-configuration outcome");
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].target, "nivaro_dedezu_dispatcher::methods::vm::vm_check_configuration");
    EXPECT_EQ(value_as<std::string>(outcome[0].field("stage")), "handler");
    EXPECT_EQ(value_as<bool>(outcome[0].field("from_cache")), true);
    EXPECT_EQ(value_as<std::string>(outcome[0].field("status")), "mismatch");
    ASSERT_TRUE(outcome[0].span);
    EXPECT_EQ(outcome[0].span->name, "vm_check_configuration");
    EXPECT_EQ(value_as<std::string>(outcome[0].span->field("rpc_id")), second.rpc_id);

    // The reply area's read and violation, then the handler's read from the cache.
    log.stop();
    const json got_events = events(vm);
    ASSERT_EQ(got_events.size(), 3u) << got_events.dump();
    EXPECT_EQ(got_events[0].at("type"), "integrity.vm_config_read");
    EXPECT_EQ(got_events[0].at("request"), first.rpc_id);
    EXPECT_EQ(got_events[1].at("type"), "integrity.vm_config_violation");
    EXPECT_EQ(got_events[1].at("details").at("node_id"), c.node);
    EXPECT_EQ(got_events[2],
              (json{{"type", "integrity.vm_config_read"},
                    {"result", "success"},
                    {"user", kUid},
                    {"username", "operator"},
                    {"name", fmt::format("vm{}", vm)},
                    {"remote", "192.0.2.10"},
                    {"request", second.rpc_id},
                    {"details",
                     {{"vm_id", vm},
                      {"from_cache", true},
                      {"cached_capability", false},
                      {"caller_role", {3, 5}},
                      {"hypervisor_address", c.hypervisor},
                      {"key_count", cached->key_count},
                      {"mismatch_count", mismatches},
                      {"actual_hash", cached->actual_hash}}}}));
  }
}

TEST_F(VmCheck, RefusalsSendAndKeepNothing) {
  struct Case {
    const char* name;
    json params;  // "vm_id" set to the VM's id unless given
    std::int32_t status = 3;
    const char* rhost = "NULL";
    ndd::auth::CallerGrants grants = VmCheck::global_grants();
    std::function<void(std::int32_t vm)> before = {};
    std::int32_t code;
    std::string message;  // "{vm}": the VM's id; "" not compared
    const char* event = "";  // the security event, "" for none
    const char* note = "";
    bool cached_capability = false;
  };
  const auto cache_outcome = [](std::int32_t vm) {
    stores().check_results().cache_config_check_result(vm, {"match", std::string(64, 'a'), {}, 40, 0});
  };
  const Case cases[] = {
      {.name = "vm_id 0", .params = {{"vm_id", 0}}, .code = -32602,
       .message = R"(vm_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {.name = "no vm_id (null params read as {})", .params = nullptr, .code = -32602, .message = "missing field `vm_id`"},
      {.name = "a text", .params = "5", .code = -32602, .message = R"(invalid type: string "5", expected struct Params)"},
      {.name = "two elements", .params = json::array({1, 2}), .code = -32602},
      {.name = "no such VM", .params = {{"vm_id", 99999}}, .code = -4940,
       .message = "No VM with ID==99999 in users scope"},
      {.name = "another vDC", .params = json::object(), .grants = elsewhere_grants(), .code = -403,
       .message = "Access denied"},
      {.name = "not wanted running, even with a cached outcome", .params = json::object(), .status = 1,
       .before = cache_outcome, .code = -4941, .message = "VM with ID=={vm} is not running",
       .event = "integrity.vm_config_read_skipped", .note = "vm_not_running"},
      // Node 99 (no agent queue) stays marked for five minutes: no other case uses it.
      {.name = "the node cannot read out", .params = json::object(), .rhost = "99",
       .before = [](std::int32_t) { stores().check_unsupported_nodes().mark_check_unsupported(99); },
       .code = -4943, .message = "VM agent does not support runtime configuration readout",
       .event = "integrity.vm_config_read_failed", .note = "cached_feature_not_supported", .cached_capability = true},
      {.name = "no agent queue on the node", .params = json::object(), .rhost = "98", .code = -4942,
       .message = "target VM-agent node is not reachable", .event = "integrity.vm_config_read_failed",
       .note = "node_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.status, c.rhost);
    if (c.before) c.before(vm);
    json params = c.params;
    if (params.is_object() && !params.contains("vm_id")) params["vm_id"] = vm;
    router_test::ScopedSecurityLog log(services());
    ScopedCapture capture(Level::Info);
    const auto called = call(params, c.grants);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().debug_string();
    if (!c.message.empty()) EXPECT_EQ(message_of(called.result.error()), with_vm(c.message, vm));
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    EXPECT_TRUE(commands(called.rpc_id).empty());
    log.stop();
    const json got = events(vm);
    if (!*c.event) {
      EXPECT_EQ(got, json::array());
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0].at("type"), c.event);
    EXPECT_EQ(got[0].at("result"), "failure");
    EXPECT_EQ(got[0].at("request"), called.rpc_id);
    const json& details = got[0].at("details");
    EXPECT_EQ(details.at("error_code"), c.code);
    EXPECT_EQ(details.at("note"), c.note);
    EXPECT_EQ(details.at("cached_capability"), c.cached_capability);
    EXPECT_EQ(details.at("from_cache"), false);
    EXPECT_FALSE(details.contains("key_count"));
    auto outcome = capture.with_message("vm-check-configuration outcome");
    ASSERT_EQ(outcome.size(), 1u);
    if (c.code == -4942) {
      EXPECT_EQ(value_as<std::string>(outcome[0].field("result")), "node_unavailable");
      EXPECT_EQ(value_as<std::int64_t>(outcome[0].field("node_id")), kQueuelessNode);
      EXPECT_FALSE(value_as<std::string>(outcome[0].field("error")).value_or("").empty());
    }
  }
}

}  // namespace
}  // namespace vm_check_test
