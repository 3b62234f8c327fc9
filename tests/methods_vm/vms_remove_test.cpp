// vms-remove end to end: the method against a migrated database and the request stores, its
// command taken by VM agents played on the real broker (node queues node_93 and node_94; node 95
// has none), the removal handed on to a storage agent played on storage-queue-93, the cluster
// manager played over ZeroMQ (pool z93 runs on node 93, nodes 93 and 94 are ONLINE), and the
// agents' answers handed to the VM agents' and the storage agents' reply areas, which answer the
// client once. What each path leaves: the VM's rows, its lock and admin status, the pending
// records, the journal row.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/vms_remove.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace vms_remove_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

constexpr const char* kExchange = nivaro_test::VmStand::kVmExchange;
constexpr std::int32_t kPoolNode = 93;
constexpr std::int32_t kOtherNode = 94;
constexpr std::int32_t kVdc = 11;
constexpr const char* kVmLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::vms_remove";

nivaro_test::AgentSim* storage_agent = nullptr;
std::int32_t last_vm = 930;

// What the nodes' agents answer to the liveness probe: the VM running on `running_on`.
std::mutex scene_mutex;
std::map<std::int32_t, std::int32_t> running_on;  // VM id -> node
// While set, the agents keep their probe answers (node, rpc_id) until the test lets them go.
bool holding_probes = false;
std::vector<std::pair<std::int32_t, std::string>> held_probes;
std::condition_variable probe_held;

struct Vm {
  std::int32_t status = 1;              // wanted (admin) status
  const char* rhost = "NULL";
  bool in_view = true;                  // a status map row: without one the VM is an orphan
  std::int16_t hw_version = 4;
  bool locked = false;
};

class VmsRemove : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    vm_stand_up({.name = "vmrm",
                 .handler = &ndd::callbacks::vm::handle_vi_reply,
                 .vm_nodes = {kPoolNode, kOtherNode},
                 .storage_nodes = {kPoolNode},
                 .cluster =
                     [](const zmq_test::Received& r) {
                       const json request = json::parse(r.frames.at(0), nullptr, false);
                       if (request.value("call", "") == "service")
                         return zmq_test::Answer::text(R"({"response":[["zpool_z93",true,"up",93]]})");
                       return zmq_test::Answer::text(
                           R"({"response":[[93,"n93",true,"ONLINE"],[94,"n94",true,"ONLINE"]]})");
                     },
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (93, 'n93', '10.93.0.1', 68719476736, 32), (94, 'n94', '10.94.0.1', 68719476736, 32),
                       (95, 'n95', '10.95.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
                       VALUES (9300, 'z93', 93, '10.0.0.93', 1, 1, '10.9.0.93');
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b93', 'freebsd-14-rm', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (11, 'eleven', 100, 1000, 100), (12, 'twelve', 100, 1000, 100);
                   INSERT INTO network.network_instance (id, network_type_id, backend, mtu, net_cidr, default_gw,
                                                         ext_managed_ippool)
                       VALUES (931, 2, 1, 1500, '10.93.0.0/16', '10.93.0.1', true);
                   INSERT INTO management.a_role (id, name) VALUES (993, 'remover');
                   INSERT INTO management.an_user (id, name, active) VALUES (931, 'scoped', true), (932, 'unscoped', true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (931, 993), (932, 993);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (931, 993, 1, 11);
                 )",
                 .then = [] {
                   // The nodes' agents answer the liveness probe with the scene of the test.
                   for (auto& [node, agent] : vm_agents())
                     agent->respond([](const nivaro_test::AgentMessage& m) { return m.method() == "host-inventory"; },
                                    [node](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                                      answer_probe(node, m);
                                      return std::nullopt;
                                    });
                   storage_agent = storage_agent_of(kPoolNode);
                   auto& config = services().config;
                   config.vm_liveness_probe_timeout_secs = 10;  // every agent answers at once
                   config.vm_liveness_probe_enabled = 1;
                   return std::string();
                 }});
  }
  void SetUp() override {
    nivaro_test::VmStand::SetUp();
    probe_enabled_ = true;
  }

  static void answer_probe(std::int32_t node, const nivaro_test::AgentMessage& m) {
    {
      std::lock_guard lock(scene_mutex);
      if (holding_probes) {
        held_probes.emplace_back(node, m.rpc_id());
        probe_held.notify_all();
        return;
      }
    }
    signal_probe(node, m.rpc_id());
  }
  static void signal_probe(std::int32_t node, const std::string& rpc_id) {
    json vms = json::object();
    {
      std::lock_guard lock(scene_mutex);
      for (const auto& [vm, on] : running_on) vms[std::to_string(vm)] = on == node ? 3 : 1;
    }
    (void)(*stores().callback_waiters())
        ->signal(rpc_id, {{"result", {{"code", 1}, {"data", {{"vms", {{"VMs", vms}}}}}}}}, true);
  }
  // The agents keep their probe answers from now on.
  static void hold_probes() {
    std::lock_guard lock(scene_mutex);
    holding_probes = true;
    held_probes.clear();
  }
  // Once `count` probes are held (or 10 s passed), their answers go, and the agents answer at once again.
  static std::size_t release_probes(std::size_t count) {
    std::vector<std::pair<std::int32_t, std::string>> held;
    {
      std::unique_lock lock(scene_mutex);
      probe_held.wait_for(lock, std::chrono::seconds(10), [&] { return held_probes.size() >= count; });
      holding_probes = false;
      held.swap(held_probes);
    }
    for (const auto& [node, rpc_id] : held) signal_probe(node, rpc_id);
    return held.size();
  }
  static void run_on(std::int32_t vm, std::int32_t node) {
    std::lock_guard lock(scene_mutex);
    running_on[vm] = node;
  }

  // A VM of vDC 11 with a port (an address in an externally managed pool) and a disk.
  static std::int32_t make_vm(const Vm& vm = {}) {
    const std::int32_t id = ++last_vm;
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z93/.vm/{0:09}', 9300, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, locked, created, modified)
          VALUES ({0}, 11, 'vm{0}', {2}, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b93', {3}, 2147483648, 2, 9300, {1}, 0,
                  true, {4}, {5}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {6});
      INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard)
          VALUES ({0}, 931, '58:9c:fc:00:{7:02x}:{8:02x}', true, false);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({0}, {0}, 5);
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ({0}, '10.93.{7}.{8}', 931);
      INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (931, '10.93.{7}.{8}');
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({9}, 'z93/.vm_V4/{0:09}/disk_1', 9300, 3, 1073741824);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {9}, 10);
    )",
                     id, 9300000 + id, vm.status, vm.hw_version, vm.rhost, vm.locked ? "true" : "false", 30000 + id,
                     (id >> 8) & 0xff, id & 0xff, 9400000 + id));
    if (vm.in_view)
      exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, 1, 100, now())", id));
    return id;
  }
  static std::string column(std::int32_t vm, const char* name) {
    return scalar(fmt::format("SELECT {} FROM vm.machine WHERE id = {}", name, vm));
  }
  // "status locked" of the VM, "gone" without a row.
  static std::string vm_state(std::int32_t vm) {
    const std::string s = scalar(fmt::format(
        "SELECT status || ' ' || coalesce(locked, false)::text FROM vm.machine WHERE id = {}", vm));
    return s.empty() ? "gone" : s;
  }
  // What is left of the VM's rows besides vm.machine.
  static std::string leftovers(std::int32_t vm) {
    return scalar(fmt::format(
        "SELECT (SELECT count(*) FROM vm.machine WHERE id = {0}) || ' ' || "
        "(SELECT count(*) FROM network.vale_port WHERE id = {0}) || ' ' || "
        "(SELECT count(*) FROM network.ippool_port_allocations WHERE port = {0}) || ' ' || "
        "(SELECT count(*) FROM network.ippool_blockaddr WHERE an_address = '10.93.{1}.{2}') || ' ' || "
        "(SELECT count(*) FROM vm.disk_assignment WHERE machine_id = {0}) || ' ' || "
        "(SELECT count(*) FROM storage.dataset WHERE guid IN ({3}, {4})) || ' ' || "
        "(SELECT count(*) FROM vm.status_map WHERE vm_id = {0}) || ' ' || "
        "(SELECT count(*) FROM vm.nvmf_console_port WHERE vm_id = {0})",
        vm, (vm >> 8) & 0xff, vm & 0xff, 9300000 + vm, 9400000 + vm));
  }
  static constexpr const char* kAllRows = "1 1 1 1 1 2 1 1";
  static constexpr const char* kNoRows = "0 0 0 0 0 0 0 0";

  static ndd::auth::CallerGrants global_grants() { return nivaro_test::FrameSetup::unrestricted_grants(); }
  static ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 993});
    return g;
  }

  // The method called as the router would (params decoded by its record), with its journal row.
  Called call(const json& params, const ndd::auth::CallerGrants& grants = global_grants(), std::int32_t uid = 1) {
    return call_method(
        "vms-remove", params,
        {.grants = grants,
         .caller = {.uid = uid},
         .adjust = [probe = probe_enabled_](ndd::services::Services& svc) {
           svc.config.vm_liveness_probe_enabled = probe ? 1 : 0;
         }},
        decoded<vmm::VmsRemoveParams>(&vmm::vms_remove));
  }

  // The removal commands (not the probes) the VM agents got for `rpc_id`, with the node of each.
  static std::vector<std::pair<std::int32_t, nivaro_test::AgentMessage>> commands(const std::string& rpc_id) {
    auto out = VmStand::commands(rpc_id);
    std::erase_if(out, [](const auto& sent) { return sent.second.method() == "host-inventory"; });
    return out;
  }
  static std::vector<nivaro_test::AgentMessage> storage_commands(const std::string& rpc_id) {
    return VmStand::commands(*storage_agent, rpc_id);
  }
  // The VM agent's answer through its reply area, then (when given) the storage agent's.
  static void vm_agent_answers(const std::string& rpc_id, const json& reply) {
    json body = reply;
    body["id"] = rpc_id;
    body["jsonrpc"] = "2.0";
    ASSERT_TRUE(deliver(rpc_id, body));
  }
  static void storage_agent_answers(const std::string& rpc_id, const json& reply) {
    json body = reply;
    body["id"] = rpc_id;
    body["jsonrpc"] = "2.0";
    body["method"] = "vms-remove";
    ASSERT_TRUE(deliver(rpc_id, body, {.area = &ndd::callbacks::storage::kArea}));
  }
  // A relayed removal of a fresh VM, its command taken: the VM's id and the rpc_id.
  std::pair<std::int32_t, std::string> relayed(const Vm& vm = {}) {
    const std::int32_t id = make_vm(vm);
    auto called = call({{"id", id}, {"vdc_id", kVdc}});
    EXPECT_TRUE(called.result) << (called.result ? "" : called.result.error().to_string());
    EXPECT_EQ(commands(called.rpc_id).size(), 1u);
    return {id, called.rpc_id};
  }
  static json answer_with(const std::string& rpc_id, const char* member, json value) {
    return {{"id", rpc_id}, {"jsonrpc", "2.0"}, {member, std::move(value)}};
  }

  bool probe_enabled_ = true;
};

// ---- The main road --------------------------------------------------------------------------------

TEST_F(VmsRemove, AVmIsRemovedByItsAgentThenItsStorageAndTheClientIsAnsweredOnce) {
  const std::int32_t vm = make_vm();
  auto called = call({{"id", vm}, {"vdc_id", kVdc}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;

  // The command: to the agent of the node serving the pool, with the VM's item.
  const auto sent = commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, kPoolNode);
  const auto& m = sent[0].second;
  EXPECT_EQ(m.exchange, kExchange);
  EXPECT_EQ(m.routing_key, "node_93");
  EXPECT_EQ(m.properties, command_properties(rpc_id, services().config.amqp_queue_prefix + "2dispatcher"));
  json body = m.json;
  ASSERT_TRUE(body["params"]["item"].is_object());
  EXPECT_EQ(body["params"]["item"]["name"], fmt::format("vm{}", vm)) << body["params"]["item"].dump();
  body["params"].erase("item");
  EXPECT_EQ(body, (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-remove"},
                        {"params", {{"id", vm}, {"vdc_id", kVdc}}}}));

  // What waits for the replies: the records, the lock and the status 9.
  const auto pending_vi = vi(rpc_id);
  ASSERT_TRUE(pending_vi);
  EXPECT_EQ(pending_vi->method, "vms-remove");
  EXPECT_EQ(pending_vi->vm_id, vm);
  EXPECT_EQ(pending_vi->params, (json{{"api_version", 4}, {"vm_id", vm}}));
  EXPECT_EQ(pending_vi->pool_guid, "9300");
  EXPECT_EQ(pending_vi->pool_name, "z93");
  EXPECT_EQ(pending_vi->jobs_required, 1);
  const auto pending_job = job(rpc_id);
  ASSERT_TRUE(pending_job);
  EXPECT_EQ(pending_job->method, "vms-remove");
  EXPECT_EQ(pending_job->reply_to, client().queue());
  EXPECT_TRUE(pending_job->sync);
  EXPECT_EQ(pending_job->internal, R"({"prev_admin_status":1})");
  EXPECT_TRUE(pending_job->vm_locked);
  EXPECT_EQ(vm_state(vm), "9 true");

  // The VM agent removed it: the storage agent of the pool's node is asked, nobody answered yet.
  {
    ScopedCapture capture(Level::Debug);
    vm_agent_answers(rpc_id, {{"result", {{"code", 1}}}});
    EXPECT_EQ(capture.with_message(fmt::format("Initiating VM id=={} removal at storage ctrl", vm)).size(), 1u);
    const auto relayed_line = capture.with_message(
        fmt::format("VI_REPLY_VMS_REMOVE: relayed to storage node_id=93 vm_id={} pool_name=z93", vm));
    ASSERT_EQ(relayed_line.size(), 1u);
    EXPECT_EQ(relayed_line[0].level, Level::Info);
    EXPECT_EQ(relayed_line[0].target, kVmLogTarget);
  }
  const auto to_storage = storage_commands(rpc_id);
  ASSERT_EQ(to_storage.size(), 1u);
  EXPECT_EQ(to_storage[0].routing_key, "storage-queue-93");
  EXPECT_EQ(to_storage[0].header("rpc_id"), rpc_id);
  EXPECT_EQ(to_storage[0].json, (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-remove"},
                                      {"params", {{"api_version", 4}, {"pool_name", "z93"}, {"vm_id", vm}}}}));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_TRUE(job(rpc_id) && vi(rpc_id));
  EXPECT_EQ(leftovers(vm), kAllRows);

  // The storage agent removed its datasets: every row goes, the client gets one answer.
  storage_agent_answers(rpc_id, {{"result", {{"code", 1}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], answer_with(rpc_id, "result", {{"code", 1}, {"data", nullptr}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(leftovers(vm), kNoRows);
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));
}

TEST_F(VmsRemove, EveryOtherAnswerOfEitherAgentIsAnsweredOnceAndLeavesTheVmAsItSays) {
  const struct Case {
    const char* name;
    json vm_agent;                 // the VM agent's reply
    std::optional<json> storage;   // the storage agent's, when the VM agent succeeded
    json answer;                   // the client's answer: its "error" or "result" member
    const char* process_result;
    const char* state_after;       // "status locked", or "gone"
    const char* rows_after;
    std::optional<std::int32_t> running_on = std::nullopt;  // the node whose agent runs the VM
  } cases[] = {
      {"the VM agent fails", {{"error", {{"code", -5}, {"message", "busy"}}}}, std::nullopt,
       {{"error", {{"code", -5}, {"message", "busy"}}}}, "3", "1 false", kAllRows},
      {"the VM runs on another node", {{"error", {{"code", -453}, {"message", "remote"}}}}, std::nullopt,
       {{"error", {{"code", -453}, {"message", "remote"}}}}, "3", "1 false", kAllRows},
      {"the storage agent fails", {{"result", {{"code", 1}}}}, json{{"error", {{"code", 7}, {"message", "held"}}}},
       {{"error", {{"code", 7}, {"message", "held"}}}}, "7", "1 false", kAllRows},
      {"the storage agent has no dataset (-52)", {{"result", {{"code", 1}}}},
       json{{"error", {{"code", -52}, {"message", "no dataset"}}}},
       {{"result", {{"code", 1}, {"data", "vm id=={vm} has been removed as orphan"}}}}, "1", "gone", kNoRows},
      // The VM agent does not know the VM: deleted once no node's agent runs it.
      {"an orphan nobody runs", {{"error", {{"code", -449}, {"message", "unknown"}}}}, std::nullopt,
       {{"result", {{"code", 1}, {"data", {{"message", "vm id=={vm} has been removed as orphan"}}}}}}, "1", "gone",
       kNoRows},
      {"not on its node but running on another", {{"error", {{"code", -449}, {"message", "unknown"}}}}, std::nullopt,
       {{"error", {{"code", -449}, {"message", "unknown"}}}}, "3", "1 false", kAllRows, kOtherNode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [vm, rpc_id] = relayed();
    if (c.running_on) run_on(vm, *c.running_on);
    vm_agent_answers(rpc_id, c.vm_agent);
    if (c.storage) {
      ASSERT_EQ(storage_commands(rpc_id).size(), 1u);
      storage_agent_answers(rpc_id, *c.storage);
    }
    std::string expected = c.answer.dump();
    for (auto at = expected.find("{vm}"); at != std::string::npos; at = expected.find("{vm}"))
      expected.replace(at, 4, std::to_string(vm));
    json answer = json::parse(expected);
    answer["id"] = rpc_id;
    answer["jsonrpc"] = "2.0";
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], answer);
    EXPECT_EQ(journal(rpc_id, "process_result"), c.process_result);
    EXPECT_EQ(vm_state(vm), c.state_after);
    EXPECT_EQ(leftovers(vm), c.rows_after);
    EXPECT_FALSE(job(rpc_id));
    EXPECT_FALSE(vi(rpc_id));
  }
}

// A deletion that fails after the storage agent removed the datasets is an error, and the VM's
// lock goes so that the removal can be asked again.
TEST_F(VmsRemove, AFailedDeletionIsAnsweredAsAnErrorAndReleasesTheVm) {
  auto [vm, rpc_id] = relayed();
  exec(fmt::format(R"(
    CREATE FUNCTION vm.refuse_delete_{0}() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'vm {0} is pinned'; END $$;
    CREATE TRIGGER refuse_delete_{0} BEFORE DELETE ON vm.machine FOR EACH ROW WHEN (OLD.id = {0})
      EXECUTE FUNCTION vm.refuse_delete_{0}();
  )", vm));
  vm_agent_answers(rpc_id, {{"result", {{"code", 1}}}});
  ScopedCapture capture(Level::Error);
  storage_agent_answers(rpc_id, {{"result", {{"code", 1}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["code"], -78);
  EXPECT_NE(answers[0]["error"]["message"].get<std::string>().find("is pinned"), std::string::npos);
  EXPECT_EQ(journal(rpc_id, "process_result"), "-78");
  EXPECT_EQ(vm_state(vm), "9 false");
  EXPECT_EQ(leftovers(vm), kAllRows) << "nothing half deleted";
  std::size_t failed_lines = 0;
  for (const auto& e : capture.events())
    if (e.message.starts_with("STOR_REPLY vms-remove: delete_vm failed: ")) ++failed_lines;
  EXPECT_EQ(failed_lines, 1u);
  exec(fmt::format("DROP TRIGGER refuse_delete_{0} ON vm.machine; DROP FUNCTION vm.refuse_delete_{0}()", vm));
}

// ---- Orphans --------------------------------------------------------------------------------------

TEST_F(VmsRemove, AnOrphanIsDeletedOnlyOnceNothingRunsItAnywhere) {
  const struct Case {
    const char* name;
    Vm vm;
    std::optional<std::int32_t> running_on;
    bool probe = true;
    bool pinned = false;  // the deletion fails
    std::int32_t code;    // 1: removed
    const char* message;  // the error's, "{vm}" for the VM's id
    const char* state_after;
  } cases[] = {
      {"no node runs it", {.in_view = false}, std::nullopt, true, false, 1, "", "gone"},
      {"a node runs it", {.in_view = false}, kOtherNode, true, false, -399,
       "Unable to obtain VM v4 item: VM id={vm} is running on node=94", "1 false"},
      {"bound to a node", {.rhost = "94", .in_view = false}, std::nullopt, true, false, -399,
       "Unable to obtain VM v4 item: VM id={vm} is bound to node=94", "1 false"},
      {"the probe is off", {.in_view = false}, std::nullopt, false, false, -399, "", "1 false"},
      {"locked", {.in_view = false, .locked = true}, std::nullopt, true, false, -309, "VM is locked", "1 true"},
      {"the deletion fails", {.in_view = false}, std::nullopt, true, true, -78, "", "1 false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    if (c.running_on) run_on(vm, *c.running_on);
    if (c.pinned)
      exec(fmt::format("CREATE FUNCTION vm.pin_{0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                       "'pinned'; END $$; CREATE TRIGGER pin_{0} BEFORE DELETE ON vm.machine FOR EACH ROW WHEN "
                       "(OLD.id = {0}) EXECUTE FUNCTION vm.pin_{0}();",
                       vm));
    probe_enabled_ = c.probe;
    auto called = call({{"id", vm}, {"vdc_id", kVdc}});
    if (c.code == 1) {
      ASSERT_TRUE(called.result) << called.result.error().to_string();
      EXPECT_EQ(std::move(*called.result).data(),
                (json{{"result",
                       {{"code", 1}, {"data", {{"message", fmt::format("vm id=={} has been removed as orphan", vm)}}}}}}));
    } else {
      ASSERT_FALSE(called.result);
      EXPECT_EQ(code_of(called.result.error()), c.code);
      std::string message = c.message;
      if (auto at = message.find("{vm}"); at != std::string::npos) message.replace(at, 4, std::to_string(vm));
      if (!message.empty()) EXPECT_EQ(message_of(called.result.error()), message);
    }
    EXPECT_EQ(vm_state(vm), c.state_after);
    EXPECT_EQ(leftovers(vm), c.code == 1 ? kNoRows : "1 1 1 1 1 2 0 1");
    EXPECT_TRUE(commands(called.rpc_id).empty()) << "no removal is sent for an orphan";
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    if (c.pinned) exec(fmt::format("DROP TRIGGER pin_{0} ON vm.machine; DROP FUNCTION vm.pin_{0}()", vm));
  }
}

// The VM agent does not know the VM: the probe that confirms the orphan waits for every node's
// agent, whose answers come on the queue this reply came on. It runs as the request's own task
// once the delivery is over; the client is answered once, when the agents have answered.
TEST_F(VmsRemove, AnOrphanIsConfirmedAfterItsDeliveryIsOver) {
  auto [vm, rpc_id] = relayed();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "vmrm-resumed");
  hold_probes();
  ASSERT_TRUE(deliver(rpc_id, {{"error", {{"code", -449}, {"message", "unknown"}}}, {"id", rpc_id}, {"jsonrpc", "2.0"}},
                      {.tasks = tasks}));
  // The delivery is over, its request still open while the agents have not answered the probe.
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_TRUE(job(rpc_id) && vi(rpc_id));
  EXPECT_EQ(vm_state(vm), "9 true");

  EXPECT_EQ(release_probes(2), 2u) << "both online nodes are probed";
  std::promise<bool> joined;
  boost::asio::co_spawn(io, tasks->join(std::chrono::seconds(20)),
                        [&](std::exception_ptr, bool done) { joined.set_value(done); });
  EXPECT_TRUE(joined.get_future().get());
  work.reset();
  runner.join();

  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], answer_with(rpc_id, "result",
                                    {{"code", 1}, {"data", {{"message", fmt::format("vm id=={} has been removed as orphan", vm)}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(vm_state(vm), "gone");
  EXPECT_EQ(leftovers(vm), kNoRows);
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));
}

// ---- A VM being created ------------------------------------------------------------------------

// A VM whose creation is under way is neither an orphan nor removed: refused before anything is
// written, whether it is missing from the agents' view (its disks not registered yet) or not.
TEST_F(VmsRemove, AVmBeingCreatedIsNotRemoved) {
  enum class Creation : std::uint8_t { SpaceHeld, Creating, CommandPending };
  const struct Case {
    const char* name;
    Vm vm;
    Creation creation;
  } cases[] = {
      {"its rows committed, its disks not registered", {.status = 10, .in_view = false}, Creation::SpaceHeld},
      {"its observed status is creating", {.status = 10}, Creation::Creating},
      {"its creation's command is pending", {.status = 10, .in_view = false}, Creation::CommandPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    const std::string creation_rpc_id = ndd::core::Uuid::random_v4().to_string();
    switch (c.creation) {
      case Creation::SpaceHeld:
        exec(fmt::format("INSERT INTO vm.create_space_hold (vm_id, vdc, space_gb) VALUES ({}, 11, 1)", vm));
        break;
      case Creation::Creating: exec(fmt::format("UPDATE vm.status_map SET status_id = 7, progress = 0 WHERE vm_id = {}", vm)); break;
      case Creation::CommandPending:
        store_vi(ndd::stores::ViRecord{.rpc_id = creation_rpc_id, .method = "vms-create", .vm_id = vm, .jobs_required = 1});
        break;
    }
    const std::string rows = leftovers(vm);
    auto called = call({{"id", vm}, {"vdc_id", kVdc}});
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), -399);
    EXPECT_EQ(message_of(called.result.error()), fmt::format("Unable to obtain VM v4 item: VM id={} is being created", vm));
    EXPECT_EQ(vm_state(vm), "10 false");
    EXPECT_EQ(leftovers(vm), rows);
    EXPECT_TRUE(commands(called.rpc_id).empty());
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    if (c.creation == Creation::CommandPending) (void)nivaro_test::run(stores().vi().remove(creation_rpc_id));
  }
}

// ---- Refusals -------------------------------------------------------------------------------------

TEST_F(VmsRemove, RefusalsChangeNothing) {
  const std::int32_t cloned = make_vm();
  exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, cloned_from) "
                   "VALUES (1931, 11, 'clone-a', 1, 2, 1, 1, 9300, {0}), (1932, 11, 'clone-b', 1, 2, 1, 1, 9300, {0})",
                   cloned));
  const std::int32_t migrating = make_vm();
  exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
                   "VALUES (gen_random_uuid(), {}, 1, 'running', 'preparing', 0)",
                   migrating));
  const std::int32_t old_version = make_vm({.hw_version = 3});
  const std::int32_t locked = make_vm({.locked = true});
  const std::int32_t plain = make_vm();

  const struct Case {
    const char* name;
    json params;
    ndd::auth::CallerGrants grants;
    std::int32_t uid;
    std::int32_t vm;  // whose state must not change
    std::int32_t code;
    const char* message;  // "" when only the code is checked
  } cases[] = {
      {"vdc_id below 1", {{"id", plain}, {"vdc_id", 0}}, global_grants(), 1, plain, -32602, ""},
      {"too short an array", json::array({plain}), global_grants(), 1, plain, -32602, ""},
      {"another vDC", {{"id", plain}, {"vdc_id", 12}}, global_grants(), 1, plain, -305,
       "No VM id=={vm} in users scope; can't remove"},
      {"no scope row for the vDC", {{"id", plain}, {"vdc_id", kVdc}}, vdc_grants(kVdc), 932, plain, -305, ""},
      {"a scope row but no grant for the vDC", {{"id", plain}, {"vdc_id", kVdc}}, vdc_grants(12), 931, plain, -403,
       "Access denied"},
      {"hardware version 3", {{"id", old_version}, {"vdc_id", kVdc}}, global_grants(), 1, old_version, -333,
       "Unable to obtain version of vm_id=={vm}"},
      {"locked", {{"id", locked}, {"vdc_id", kVdc}}, global_grants(), 1, locked, -309, "VM is locked"},
      {"clones", {{"id", cloned}, {"vdc_id", kVdc}}, global_grants(), 1, cloned, -2604,
       "VM id=={vm} has dependent clones; remove the clones first"},
      {"migrating", {{"id", migrating}, {"vdc_id", kVdc}}, global_grants(), 1, migrating, -1611,
       "Another migration is already in progress for this VM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = vm_state(c.vm);
    auto called = call(c.params, c.grants, c.uid);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().to_string();
    std::string message = c.message;
    if (auto at = message.find("{vm}"); at != std::string::npos) message.replace(at, 4, std::to_string(c.vm));
    if (!message.empty()) EXPECT_EQ(message_of(called.result.error()), message);
    EXPECT_EQ(vm_state(c.vm), before);
    EXPECT_TRUE(commands(called.rpc_id).empty());
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
  // The clones' ids and names travel in the error's data.
  auto called = call({{"id", cloned}, {"vdc_id", kVdc}});
  ASSERT_FALSE(called.result);
  const auto reply = called.result.error().to_jsonrpc_response(std::nullopt);
  ASSERT_TRUE(reply.data);
  ASSERT_EQ((*reply.data)["clones"].size(), 2u);
  std::set<std::string> names;
  for (const auto& clone : (*reply.data)["clones"]) names.insert(clone["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"clone-a", "clone-b"}));
}

// ---- A command that cannot be sent ------------------------------------------------------------------

TEST_F(VmsRemove, ACommandThatCannotBeSentLeavesNoRecordsAndReleasesTheVm) {
  // Bound to a node whose agent has no queue: the mandatory publish comes back.
  const std::int32_t vm = make_vm({.status = 3, .rhost = "95"});
  ScopedCapture capture(Level::Debug);
  auto called = call({{"id", vm}, {"vdc_id", kVdc}});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(called.result.error().kind_name(), "AmqpError") << called.result.error().to_string();
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(vi(called.rpc_id));
  EXPECT_EQ(vm_state(vm), "3 false");
  EXPECT_EQ(capture.with_message(fmt::format("vms-remove: admin status reverted to 3 on error path vm_id={}", vm)).size(),
            1u);
}

}  // namespace
}  // namespace vms_remove_test
