// vms-create end to end: the method against a migrated database and the request stores, its
// command taken by a storage agent played on the real broker (storage-queue-91), the storage
// agent's answer handed to the storage agents' reply area, which relays the VM's description to
// the VM agent of the pool's node (node_91, the cluster manager played over ZeroMQ), whose answer
// the VM agents' reply area turns into the client's one reply. Beside it: the refusals, what a
// failure after the commit leaves (nothing), the guest passwords kept out of the journal, audit
// and logs, and the vDC quota held by two creations at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <pqxx/pqxx>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "core/runtime/task_group.hpp"
#include "road/audit.hpp"
#include "frame/caller.hpp"
#include "road/journal_claim.hpp"
#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/guest_check.hpp"
#include "methods/vm/vm_create_common.hpp"
#include "methods/vm/vms_create.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace vms_create_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// Seeded below as the id of the OS profile `fbsd14`, sent by `good_params()` and quoted in
// expected refusal texts, so all three stay in step through this constant.
constexpr const char* kProfile = "5b2c0a52-3b0e-4d7c-9a55-0f0e0d0c0b91";
// Tests look for these exact bytes in log messages and JSON dumps. The library's `dump()` writes
// UTF-8 unchanged unless ASCII output is asked for, so the ö does not stop a match. Keep the value
// unlike any other text in the requests, or the search would hit something harmless.
constexpr const char* kPassword = "pa55-Wörd-never-in-clear";

// Both pointers are null until `SetUpTestSuite()` has run, so only `TEST_F(VmsCreate, ...)` bodies
// may use them; the plain `TEST` cases in this file run without a stand. Nothing here deletes
// them.
nivaro_test::AgentSim* storage_agent = nullptr;
nivaro_test::AgentSim* vm_agent = nullptr;

// Fixture whose database, broker agents and cluster answer are set up once and shared by its
// tests. Rows written by one test are still there for the next, which is why tests use VM names of
// their own, compare counts before and after, and put back seed rows they change.
class VmsCreate : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    // The pools differ on purpose: 9100 is on node 91, which has both agents; 9200 has no node;
    // 8900 is on node 89, which has no agent; 9400 does not consume. vDC quotas are 1000, 1, none,
    // 0 and none for 31 to 35. The cluster answer lists z91 alone, so a node lookup for another
    // pool name finds nothing. The SQL passes through `fmt::format`, where the single `{}` is the
    // profile id; a literal brace added to it must be doubled.
    vm_stand_up({.name = "vmcreate",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {91},
                 .storage_nodes = {91},
                 .cluster = answer_always(R"({"response":[["zpool_z91",true,"up",91]]})"),
                 .capture_audit = true,
                 .seed = fmt::format(R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (91, 'n91', '10.91.0.1', 68719476736, 32), (89, 'n89', '10.89.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, consuming) VALUES
                       (9100, 'z91', 91, '10.0.0.91', 1, 1, true), (9200, 'z92', NULL, '10.0.0.92', 1, 1, true),
                       (8900, 'z89', 89, '10.0.0.89', 1, 1, true), (9400, 'z94', 91, '10.0.0.94', 1, 1, false);
                   INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES (9100, 10, now());
                   INSERT INTO vm.console_lif_port (lif, port)
                       SELECT l, g FROM unnest(ARRAY['10.0.0.91','10.0.0.92','10.0.0.89']::inet[]) l,
                                        generate_series(5900, 5999) g;
                   INSERT INTO vm.nvmf_console_port_pool (port) SELECT g FROM generate_series(31000, 31199) g
                       ON CONFLICT DO NOTHING;
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, min_size, zvol,
                                              incarnation, net_link_pattern, zero_based_link, default_shell, state,
                                              is_cluster_shared)
                       VALUES ('{}', 'fbsd14', 1, 2, 1, 2, 10485760, 'images/fbsd14', to_timestamp(1700000000),
                               'vtnet%d', true, '/bin/sh', 'active', true);
                   INSERT INTO management.vdc (id, name, quota_space_gb) VALUES (31, 'v31', 1000), (32, 'v32', 1),
                       (33, 'v33', NULL), (34, 'v34', 0), (35, 'v35', NULL);
                   -- vDC 35 is being deleted: its storage's teardown was interrupted.
                   INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name, teardown_state)
                       VALUES (35, 9135, 'z91/v35', 'interrupted');
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu)
                       VALUES (310, 2, 'net310', '10.31.0.0/24', '10.31.0.1', 1500);
                   SELECT network.fill_blockaddr(310, '10.31.0.10', '10.31.0.90');
                   INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (310, 31), (310, 32), (310, 33), (310, 35);
                 )",
                                     kProfile),
                 .then = [] {
                   // The agents can be looked up only once the stand is running, hence in this
                   // callback and not as initial values of the globals.
                   storage_agent = storage_agent_of(91);
                   vm_agent = vm_agent_of(91);
                   return std::string();
                 }});
  }

  static ndd::auth::CallerGrants global_grants() { return nivaro_test::FrameSetup::unrestricted_grants(); }
  // A caller limited to one vDC by a single scope entry. With 33 here, a request for vDC 31 is
  // refused with -403; with 31 it is accepted.
  static ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 2});
    return g;
  }

  // A request the method accepts; tests change members.
  static json good_params(std::int32_t vdc = 31) {
    // Numbers come in mixed forms to exercise the parser: RAM as text, one disk slot as a number
    // and the other as text. The second disk is 10485760 bytes, exactly the seeded profile's
    // `min_size`, so it sits on the lower bound. `evil` is a member the method does not know,
    // there to show that it is not passed on to the agent.
    return json{{"name", "web01"},
                {"description", "a web server"},
                {"ram", "2147483648"},
                {"cpus", 2},
                {"vdc_id", vdc},
                {"os_profile", kProfile},
                {"disks", json::array({{{"slot", 1}, {"size", 1073741824}}, {{"slot", "2"}, {"size", 10485760}, {"label", "data"}}})},
                {"network_ports", json::array({{{"slot", 1}, {"network_id", 310}}})},
                {"guest", {{"hostname", "web01.example.org"}, {"users", {{"root", {{"password", kPassword}}}}}}},
                {"pool_selector", "9100"},
                {"evil", "$(reboot)"}};
  }

  // The request's frame on the loop of `tasks`; kept by the caller while the handler runs.
  struct Frame : nivaro_test::VmStand::Frame {
    // `tasks` is taken by value and moved on, so two frames can be given the same group, as the
    // quota race does; joining that group once then covers the background work of both.
    Frame(const json& params, ndd::auth::CallerGrants g, Tasks tasks)
        : VmStand::Frame("vms-create", params, {.grants = std::move(g)}, std::move(tasks)) {}
  };
  // Runs the method on a loop the test owns, for the tests that need two creations at once or a
  // creation held up halfway. `f` is taken by reference and used across suspensions, so it must
  // outlive the coroutine.
  static asio::awaitable<ndd::frame::MethodResult> run_method(Frame& f) {
    auto params = vmm::VmsCreateParams::parse(f.request);
    // A parse refusal becomes the method's result, so a test reads it the same way as a refusal
    // from the database rules.
    if (!params) co_return ndd::unexpected(params.error());
    co_return co_await ndd::frame::run_settled(f.ctx(), vmm::vms_create(f.ctx(), std::move(*params)));
  }

  // Sends one request through the stand and waits for the method's own result, not for the agents'
  // answers. Parsing happens inside the handler, so refusals by the parser and by the method both
  // arrive in `Called::result`, next to the `rpc_id` under which the stores and agents are
  // checked.
  static Called call(const json& params, const ndd::auth::CallerGrants& grants = global_grants()) {
    return call_method("vms-create", params, {.grants = grants},
                       [](ndd::frame::RouteContext& ctx,
                          const ndd::jsonrpc::JsonRpcRequest& request) -> asio::awaitable<ndd::frame::MethodResult> {
                         auto p = vmm::VmsCreateParams::parse(request);
                         if (!p) co_return ndd::unexpected(p.error());
                         co_return co_await vmm::vms_create(ctx, std::move(*p));
                       });
  }

  // Rows a creation leaves, for the name given.
  static std::string leftovers(const std::string& name) {
    // Six counts joined by slashes. The first two belong to the given name: its VMs and their port
    // assignments. The other four cover the entire database: network ports without a VM, address
    // allocations without a port, console ports without a VM and space holds without a VM. On an
    // untouched database the result is `0/0/0/0/0/0`, but other tests may have left rows, so
    // callers compare a value taken before the call with one taken after it.
    return scalar(fmt::format(
        "SELECT (SELECT count(*) FROM vm.machine WHERE name = '{0}') || '/' || "
        "(SELECT count(*) FROM vm.vale_port_assignment a JOIN vm.machine m ON m.id = a.machine_id WHERE m.name = '{0}') "
        "|| '/' || (SELECT count(*) FROM network.vale_port p WHERE NOT EXISTS (SELECT 1 FROM vm.vale_port_assignment a "
        "WHERE a.port_id = p.id)) || '/' || (SELECT count(*) FROM network.ippool_port_allocations x WHERE NOT EXISTS "
        "(SELECT 1 FROM network.vale_port p WHERE p.id = x.port)) || '/' || (SELECT count(*) FROM vm.console_port c "
        "WHERE NOT EXISTS (SELECT 1 FROM vm.machine m WHERE m.id = c.vm_id)) || '/' || (SELECT count(*) FROM "
        "vm.create_space_hold h WHERE NOT EXISTS (SELECT 1 FROM vm.machine m WHERE m.id = h.vm_id))",
        name));
  }
};

json storage_success(std::int32_t reported_id) {
  // Guids, slots and sizes are given partly as text and partly as numbers, and the creation test
  // expects both forms to be stored alike. Slots 10 and 11 are those of the command, not the
  // client's 1 and 2. The JSON-RPC id `x` matches no request, so the pending record has to be
  // found by the `rpc_id` passed to `deliver()`.
  return json{{"id", "x"},
              {"jsonrpc", "2.0"},
              {"result",
               {{"code", 1},
                {"data",
                 {{"id", reported_id},
                  {"pool", 9100},
                  {"root_guid", "91000001"},
                  {"root_dataset", "z91/.vm_V4/000000001"},
                  {"os_type", 2},
                  {"disks",
                   json::array({{{"guid", "91000002"}, {"slot", 10}, {"size", 1073741824}, {"name", "z91/d1"},
                                 {"sector_size", {{"logical", 512}, {"physical", 4096}}}},
                                {{"guid", 91000003}, {"slot", "11"}, {"size", "10485760"}, {"name", "z91/d2"},
                                 {"label", "data"}}})}}}}}};
}

// ---- The whole creation -------------------------------------------------------------------------

TEST_F(VmsCreate, StorageAgentThenVmAgentThenOneClientReply) {
  // Must be opened before the call: the check at the end of the test covers only what was logged
  // while the capture was alive, and the password is at work from parsing up to the last reply.
  ScopedCapture logs(Level::Trace);
  const auto called = call(good_params());
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  // Relayed means that the method succeeded without an answer for the client yet; the reply is
  // still missing after the storage agent's answer and appears only after the VM agent's.
  EXPECT_TRUE(called.result->relayed());
  // The newest row is taken, so an older VM with the same name in the shared database does not get
  // in the way.
  const std::string vm_text = scalar("SELECT id FROM vm.machine WHERE name = 'web01' ORDER BY id DESC LIMIT 1");
  ASSERT_FALSE(vm_text.empty());
  const std::int32_t vm = std::stoi(vm_text);

  // The rows of the transaction; the VM is being created.
  EXPECT_EQ(scalar(fmt::format("SELECT status || '/' || memory_count || '/' || cpu_count || '/' || pool || '/' || vdc "
                               "|| '/' || disk_sequencer || '/' || service || '/' || cpu_priority || '/' || nvme || '/' || "
                               "host(vnc_host) || '/' || (vnc_port IS NOT NULL) FROM vm.machine WHERE id = {}",
                               vm)),
            "10/2147483648/2/9100/31/2/0/1/true/10.0.0.91/true");
  // The status id stays 7 while the creation is under way and only the progress moves: 0 after the
  // commit, 10 once the storage agent's answer is stored.
  EXPECT_EQ(scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", vm)), "7/0");
  // The request has no resolver, so the search domain comes from the host name:
  // `web01.example.org` without its first label gives `example.org`. It is stored with the VM as
  // well as sent in the command.
  EXPECT_EQ(scalar(fmt::format("SELECT guest->'resolver'->>'search' FROM vm.machine WHERE id = {}", vm)), "example.org");
  // The two disks ask for 1 GiB and 10 MiB together, and the hold is 1: the extra 10 MiB do not
  // add another GB. The hold lasts until the storage agent's answer is stored.
  EXPECT_EQ(scalar(fmt::format("SELECT space_gb FROM vm.create_space_hold WHERE vm_id = {}", vm)), "1");

  // First the storage agent, nothing yet for the VM agent.
  auto sent = commands(*storage_agent, called.rpc_id);
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0];
  EXPECT_EQ(m.exchange, kStorageExchange);
  EXPECT_EQ(m.routing_key, "storage-queue-91");
  EXPECT_EQ(m.header("rpc_id"), called.rpc_id);
  // The reply queue decides which area handles the answer: `reply_queue` here for the storage
  // agents, `2dispatcher` in the later command to the VM agent.
  EXPECT_EQ(m.properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
  EXPECT_EQ(m.properties.content_type, "application/json");
  EXPECT_TRUE(commands(*vm_agent, called.rpc_id).empty());
  const json& p = m.json.at("params");
  EXPECT_EQ(m.json.at("method"), "vms-create");
  EXPECT_EQ(m.json.at("id"), called.rpc_id);
  // Validated values only: the RAM as the number it was read as, no member the client made up.
  EXPECT_EQ(p.at("ram"), 2147483648LL);
  EXPECT_EQ(p.at("cpus"), 2);
  EXPECT_EQ(p.at("name"), "web01");
  EXPECT_FALSE(p.contains("evil"));
  // The selector has done its work by now. The command carries its outcome instead, as the pool's
  // guid and name.
  EXPECT_FALSE(p.contains("pool_selector"));
  EXPECT_EQ(p.at("id"), vm);
  EXPECT_EQ(p.at("pool"), "9100");
  EXPECT_EQ(p.at("pool_name"), "z91");
  EXPECT_EQ(p.at("os_type"), 2);
  EXPECT_EQ(p.at("net_link_pattern"), "vtnet%d");
  // A boolean in the profile row, but the command carries it as the number 1.
  EXPECT_EQ(p.at("zero_based_link"), 1);
  EXPECT_EQ(p.at("os_name"), scalar("SELECT name FROM vm.os_name WHERE id = 1"));
  EXPECT_EQ(p.at("service_id"), 0);
  EXPECT_EQ(p.at("cpu_priority"), 1);
  // These three name servers are the defaults used when the client gives none.
  EXPECT_EQ(p.at("guest").at("resolver"),
            (json{{"name_server", {"8.8.8.8", "1.1.1.1", "8.8.4.4"}}, {"search", "example.org"}}));
  EXPECT_EQ(p.at("guest").at("users").at("root").at("password"), kPassword);  // the agent needs it
  EXPECT_EQ(p.at("vnc").at("host"), "10.0.0.91");
  ASSERT_EQ(p.at("disks").size(), 2u);
  // Client slots are shifted on their way to the agent: disk slots 1 and 2 become 10 and 11, and
  // network port slot 1 becomes 5. The agent's answer and the stored disk assignments use the
  // shifted numbers.
  EXPECT_EQ(p.at("disks")[0].at("slot"), 10);
  // Built from the pool's name and the profile's `zvol`: `z91` and `images/fbsd14`. Only the first
  // disk is made from the image, so the second must have no origin.
  EXPECT_EQ(p.at("disks")[0].at("origin_zvol"), "z91/images/fbsd14");
  // The profile's incarnation is a timestamp in the database and goes out as seconds since the
  // epoch, the same 1700000000 that was seeded.
  EXPECT_EQ(p.at("disks")[0].at("incarnation"), 1700000000);
  EXPECT_EQ(p.at("disks")[1].at("slot"), 11);
  // Sequences count from 0, so the second disk has 1, and the VM's `disk_sequencer` checked above
  // stands at 2, the next one to give out.
  EXPECT_EQ(p.at("disks")[1].at("sequence"), 1);
  EXPECT_FALSE(p.at("disks")[1].contains("origin_zvol"));
  ASSERT_EQ(p.at("network_ports").size(), 1u);
  EXPECT_EQ(p.at("network_ports")[0].at("slot"), 5);
  EXPECT_EQ(p.at("network_ports")[0].at("network_id"), 310);
  EXPECT_TRUE(p.at("network_ports")[0].contains("address"));

  // The pending records: the VM's id, the job for the client; the kept copy has no password.
  auto record = vi(called.rpc_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->method, "vms-create");
  EXPECT_EQ(record->vm_id, vm);
  EXPECT_EQ(record->pool_name, "z91");
  // The pending record must be masked apart from the command: the agent was sent the plain
  // password just above, while the stored copy needs only the rest of the parameters.
  EXPECT_EQ(record->params->at("guest").at("users").at("root").at("password"), "***");
  EXPECT_TRUE(job_exists(called.rpc_id));
  EXPECT_TRUE(no_client_reply(called.rpc_id));

  // The storage agent answers, naming another VM: the pending record's VM is the one completed.
  ASSERT_TRUE(deliver(called.rpc_id, storage_success(vm + 1000)));
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  // Despite its name, the column holds the guid of the root dataset, here 91000001, and not the
  // path `z91/.vm_V4/000000001` from the same answer.
  EXPECT_EQ(scalar(fmt::format("SELECT root_dataset FROM vm.machine WHERE id = {}", vm)), "91000001");
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(disk_guid || ':' || slot, ',' ORDER BY slot) FROM "
                               "vm.disk_assignment WHERE machine_id = {}",
                               vm)),
            "91000002:10,91000003:11");
  // The label the client gave the second disk travels through the command and the agent's answer
  // and ends as the dataset's user-defined name. The guid arrived as a number here and as text for
  // the other disk.
  EXPECT_EQ(scalar("SELECT ud_name FROM storage.dataset WHERE guid = 91000003"), "data");
  EXPECT_EQ(scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", vm)), "7/10");
  // Once the agent's datasets are recorded, the reservation made at the commit is no longer needed
  // and must go.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.create_space_hold WHERE vm_id = {}", vm)), "0");
  auto relayed = commands(*vm_agent, called.rpc_id);
  ASSERT_EQ(relayed.size(), 1u);
  // The node comes from the cluster manager's answer, which reports `zpool_z91` up on 91.
  EXPECT_EQ(relayed[0].routing_key, "node_91");
  EXPECT_EQ(relayed[0].properties.reply_to, services().config.amqp_queue_prefix + "2dispatcher");
  EXPECT_EQ(relayed[0].json.at("method"), "vms-create");
  const json& item = relayed[0].json.at("params").at("item");
  // The answer claimed `vm + 1000`, so this shows that the description was built from the pending
  // record's id as well.
  EXPECT_EQ(item.at("id"), vm);
  EXPECT_EQ(item.at("service"), 15);
  EXPECT_EQ(item.at("name"), "web01");
  EXPECT_EQ(item.at("disks").size(), 2u);
  EXPECT_EQ(item.at("network_ports").size(), 1u);
  // The first answer must not use up the record or the job: the VM agent's answer carries no VM
  // id, so both are still needed to complete the right VM and to reach the client.
  EXPECT_TRUE(vi(called.rpc_id).has_value());
  EXPECT_TRUE(job_exists(called.rpc_id));

  // The VM agent answers: the client's one reply, the journal's outcome, the records gone.
  ASSERT_TRUE(deliver(called.rpc_id, json{{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                      {.area = &ndd::callbacks::vm::kArea}));
  auto replies = client_replies(called.rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("code"), 1);
  EXPECT_EQ(replies[0].at("result").at("data").at("id"), vm);
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
  EXPECT_FALSE(job_exists(called.rpc_id));
  EXPECT_FALSE(vi_exists(called.rpc_id));
  auto audited_outcomes = audited(called.rpc_id);
  // One outcome for the entire creation, though two agents answered: it is audited when the client
  // is answered and not once per step.
  ASSERT_EQ(audited_outcomes.size(), 1u);
  EXPECT_TRUE(audited_outcomes[0].success);

  // The guest's password reached no log line at any level.
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
}

// The journal's copy of the request and the audit event keep the guest's passwords out.
TEST(VmsCreateSecrets, JournalAndAuditMaskThePasswords) {
  const json params = {{"name", "a"},
                       {"guest", {{"users", {{"root", {{"password", kPassword}}}, {"Administrator", {{"password", "x2"}}}}}}}};
  // The same guest section is sent by name and by position. In the array it is element 9 of 13,
  // with no `guest` key around it, so masking that went by top-level names alone would miss it. If
  // a parameter is added before it in the method's order, this array must shift too.
  for (const json& sent : {params, json::array({"a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, params.at("guest"), nullptr, nullptr, nullptr})}) {
    const auto request = ndd::jsonrpc::JsonRpcRequest::create("vms-create", sent);
    const std::string journal = ndd::road::journal_params(request).dump();
    EXPECT_EQ(journal.find(kPassword), std::string::npos) << journal;
    // The second account's password is looked for separately, so masking only the `root` user
    // would not pass.
    EXPECT_EQ(journal.find("x2"), std::string::npos) << journal;
    const auto event = ndd::road::build_audit_event("vms-create", sent, ndd::security_log::SecurityEventType::VmCreated,
                                                         1, std::string("admin"), std::nullopt, request.id, true);
    // An event without details passes: both sides of the comparison are then `npos`.
    EXPECT_EQ(event.details ? event.details->dump().find(kPassword) : std::string::npos, std::string::npos);
  }
}


// The relay to the VM agent cannot go out (the cluster manager knows no node for the pool): the
// client is answered, the VM marked failed, the records dropped.
TEST_F(VmsCreate, AStorageReplyWhoseRelayFailsAnswersTheClient) {
  json params = good_params();
  params["name"] = "relayfail";
  const auto called = call(params);
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  const std::int32_t vm = std::stoi(scalar("SELECT id FROM vm.machine WHERE name = 'relayfail'"));
  // The record is changed between the commit and the storage agent's answer, because the relay
  // takes the pool name from it. The cluster manager's fixed answer lists only z91, so `z99` leads
  // to no node, while the VM itself is an ordinary one on pool 9100.
  auto record = vi(called.rpc_id);
  ASSERT_TRUE(record);
  record->pool_name = "z99";
  store_vi(*record);
  json reply = storage_success(vm);
  // A root guid of its own and no disks, because the suite shares one database in which the
  // datasets 91000001 to 91000003 may already exist from the full creation.
  reply["result"]["data"]["root_guid"] = "92000001";
  reply["result"]["data"]["disks"] = json::array();
  ASSERT_TRUE(deliver(called.rpc_id, reply));
  auto replies = client_replies(called.rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].contains("error"));
  EXPECT_FALSE(job_exists(called.rpc_id));
  EXPECT_FALSE(vi_exists(called.rpc_id));
  EXPECT_TRUE(commands(*vm_agent, called.rpc_id).empty());
  // The VM's rows stay, with the failure recorded as their status. This differs from a failure
  // inside the method, before any agent has taken the command, where the VM is removed again.
  EXPECT_EQ(scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", vm)),
            "16/100");
}

// ---- The guest section and the command's guest ---------------------------------------------------

TEST(GuestSection, FirstRefusalWins) {
  // An empty password is accepted, as the first case shows; a null one is refused, which the
  // refusal table further down covers.
  const json root = {{"root", {{"password", ""}}}};
  // Lays members over a valid section, replacing a top-level member as a unit: giving `users`
  // drops the valid `root` entry. With `{}` nothing is added, which leaves the accepted base.
  const auto with = [&](json extra) {
    json g = {{"hostname", "vm1"}, {"users", root}};
    for (auto& [k, v] : extra.items()) g[k] = v;
    return g;
  };
  // Several cases sit just past a limit: 254 characters against 253 for the host name, 64 in one
  // label, a port other than 1688 for `kms_host`. `"+0"` passes as 0 or 1, but `true` and `1.0` do
  // not. The last case breaks two rules and gets the missing host name, so required members are
  // looked for before unknown ones are reported.
  const struct {
    json guest;
    // Whether the section must contain a resolver. The first two cases use the same guest and
    // differ only in this flag.
    bool resolver;
    std::string refusal;  // "": accepted
  } cases[] = {
      {with({}), false, ""},
      {with({}), true, "resolver item does not exist"},
      {with({{"resolver", {{"name_server", {"192.0.2.1", "2001:db8::1"}}}}}), true, ""},
      {with({{"resolver", {{"name_server", {"192.0.2.300"}}}}}), true, "a child of name_server is not an IP address"},
      {with({{"hostname", std::string(254, 'a')}}), false, "hostname item is too long (254 chars, max 253)"},
      {with({{"hostname", "-a"}}), false, "hostname item has invalid format << -a >>"},
      {with({{"hostname", "a..b"}}), false, "hostname label <<  >> has invalid length"},
      {with({{"hostname", std::string(64, 'a') + ".b"}}), false,
       "hostname label << " + std::string(64, 'a') + " >> has invalid length"},
      {with({{"hostname", "a_b"}}), false, ""},
      {with({{"kms_host", "kms.example.org:1688"}}), false, ""},
      {with({{"kms_host", "kms.example.org:80"}}), false, "kms_host item has fuzzy value << kms.example.org:80 >>"},
      {with({{"kms_host", 5}}), false, "kms_host item is not a scalar"},
      {with({{"ssh_password_auth", "+0"}}), false, ""},
      {with({{"ssh_password_auth", true}}), false, "ssh_password_auth must be 0 or 1"},
      {with({{"ssh_password_auth", 1.0}}), false, "ssh_password_auth must be 0 or 1"},
      {with({{"users", json::object()}}), false, "Neither root nor Administrator exists"},
      {with({{"users", {{"ab", {{"password", "x"}}}}}}), false, "User has bad name"},
      {with({{"users", {{"root", "x"}}}}), false, "User root item is not an HASH"},
      {with({{"users", {{"Administrator", {{"password", "x"}}}, {"abc", json::object()}}}}), false,
       "User abc has no password"},
      {with({{"boot_cmds", {1}}}), false, "boot_cmds ITEM is not a scalar"},
      {with({{"run_cmds", 5}, {"operator-script", {{"a", 1}}}}), false, ""},
      {with({{"extra", 1}}), false, "invalid toplevel item << extra >>"},
      {json{{"extra", 1}}, false, "hostname item does not exist"},
  };
  for (const auto& c : cases) {
    // Cut short because some cases carry host names of over 200 characters.
    SCOPED_TRACE(c.guest.dump().substr(0, 120));
    const auto got = vmm::check_guest_section(c.guest, c.resolver);
    EXPECT_EQ(got, c.refusal.empty() ? std::nullopt : std::optional<std::string>(c.refusal));
  }
}

TEST(GuestDocument, ResolverDefaultsAndWindows) {
  // The search domain is what follows the first dot. For `web01.` that is an empty string, which
  // is kept as it is, while `web01` without a dot gets `local`. Name servers already given are
  // left alone; only a missing list is filled with the defaults.
  json g = {{"hostname", "web01."}, {"resolver", {{"name_server", {"10.0.0.1"}}}}};
  EXPECT_EQ(vmm::complete_guest_resolver(g), std::nullopt);
  EXPECT_EQ(g.at("resolver"), (json{{"name_server", {"10.0.0.1"}}, {"search", ""}}));
  json local = {{"hostname", "web01"}};
  vmm::complete_guest_resolver(local);
  EXPECT_EQ(local.at("resolver").at("search"), "local");
  EXPECT_EQ(local.at("resolver").at("name_server"), (json{"8.8.8.8", "1.1.1.1", "8.8.4.4"}));

  // A Windows guest needs an `Administrator` account; `root` alone, enough for the general check,
  // is refused with -233. Once the account is there, the client's `kms_host` is replaced by the
  // one passed in, even though `mine:1688` has a valid form.
  json windows = {{"kms_host", "mine:1688"}, {"users", {{"root", {{"password", "x"}}}}}};
  auto refused = vmm::apply_windows_guest(windows, "kms.corp:1688");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_jsonrpc_response(std::nullopt).code, -233);
  windows["users"]["Administrator"] = {{"password", "y"}};
  EXPECT_TRUE(vmm::apply_windows_guest(windows, "kms.corp:1688"));
  EXPECT_EQ(windows.at("kms_host"), "kms.corp:1688");
}

// The edge router's sshd line is written from the parsed address alone.
TEST(EdgeWorkaround, OnlyAParsedAddressReachesTheScript) {
  using Port = ndd::db::entities::network::CreatedVmPort;
  const struct {
    const char* name;
    std::vector<Port> ports;
    std::optional<std::string> script;  // none: unchanged
  } cases[] = {
      {"slot 5 with its address", {Port{.slot = 1, .address = "10.0.0.9"}, Port{.slot = 5, .address = "192.0.2.10"}},
       "echo hi ; /usr/bin/sed -i.BAK -e 's/^ListenAddress 0.0.0.0/ListenAddress 192.0.2.10/' /etc/ssh/sshd_config ; "
       "pkg upgrade -y -r mgmt Nivaro-net-branch-edge ; service nivaro_edge_daemon restart "},
      {"no slot 5", {Port{.slot = 1, .address = "10.0.0.9"}}, std::nullopt},
      {"slot 5 without an address", {Port{.slot = 5}}, std::nullopt},
      {"text that is no address", {Port{.slot = 5, .address = "1.2.3.4/' /etc/passwd; reboot #"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json d = {{"guest", {{"operator-script", "echo hi"}}}};
    // Edits the document in place: the additions are joined to the client's own script with ` ; `,
    // so `echo hi` still runs first.
    vmm::apply_edge_workaround(d, 1000, c.ports, vmm::kVmsCreateLogTarget);
    EXPECT_EQ(d.at("guest").at("operator-script"), c.script.value_or("echo hi"));
  }
}

// ---- Refusals -------------------------------------------------------------------------------------

TEST_F(VmsCreate, RefusalsNameTheFirstFailedRule) {
  using Edit = std::function<void(json&)>;
  // One edit to an otherwise valid request and the exact code and text it must produce. Clients
  // see both, so a changed wording shows up here.
  struct Case {
    const char* name;
    Edit edit;
    std::int32_t code;
    std::string message;
  };
  // The helpers capture the key as a pointer, which works because the keys are string literals; a
  // key built at run time would have to be captured as a string.
  const auto drop = [](const char* key) { return [key](json& p) { p.erase(key); }; };
  const auto set = [](const char* key, json v) { return [key, v](json& p) { p[key] = v; }; };
  const auto guest = [](const char* key, json v) { return [key, v](json& p) { p["guest"][key] = v; }; };
  // Where an edit breaks more than one rule, the expected answer fixes the order of the checks.
  // Without parameters the guest is reported, not the name. RAM of 1000 fails the alignment, while
  // 4096 is aligned and fails the range. vDC 34 has a quota of 0 and also lacks network 310, and
  // the quota is what gets reported. The refusal for pool `09400` repeats the selector as sent,
  // leading zero included.
  const Case cases[] = {
      {"no params at all", [](json& p) { p = nullptr; }, -260, "entire guest section omitted"},
      {"no guest before anything else", [](json& p) { p = json{{"name", "x"}}; }, -260, "entire guest section omitted"},
      {"guest not an object", set("guest", 5), -290, "Invalid guest section: Top-level item is not a hash"},
      {"host name label", guest("hostname", "a-.b"), -290,
       "Invalid guest section: hostname label << a- >> starts or ends with a hyphen"},
      {"unknown guest member", guest("extra", 1), -290, "Invalid guest section: invalid toplevel item << extra >>"},
      {"null password", [](json& p) { p["guest"]["users"]["root"]["password"] = nullptr; }, -290,
       "Invalid guest section: User root has empty password"},
      {"blank name", set("name", "   "), -202, "name param is empty or whitespace-only"},
      {"no name", drop("name"), -202, "No param name at all"},
      {"misaligned ram", set("ram", 1000), -229, "ram param value must be a multiple of 4096 (4 KiB)"},
      {"ram too small", set("ram", 4096), -203, "Bad ram value"},
      {"ram not a number", set("ram", "1G"), -223, "Bad ram value"},
      {"cpus zero", set("cpus", 0), -204, "Bad cpus value"},
      {"cpus float", set("cpus", 4.0), -226, "Bad cpus value"},
      {"vdc null", set("vdc_id", nullptr), -227, "No param vdc_id"},
      {"bad profile", set("os_profile", "nope"), -253, "Bad param os_profile value"},
      {"unknown profile", set("os_profile", "00000000-0000-0000-0000-000000000001"), -256,
       "os_profile == 00000000-0000-0000-0000-000000000001 doesn't exist"},
      {"profile of another type", set("os_type", 7), -256, std::string("os_profile == ") + kProfile + " doesn't exist"},
      {"selector 50", set("pool_selector", 50), -265, "Invalid pool_selector value"},
      {"selector true", set("pool_selector", true), -265, "Invalid pool_selector value"},
      {"no disks", drop("disks"), -32602, "missing field `disks`"},
      {"disk size as text", set("disks", json::array({{{"slot", 1}, {"size", "10485760"}}})), -32602,
       "disk: invalid type: string \"10485760\", expected i64"},
      {"disk below the image's minimum", set("disks", json::array({{{"slot", 1}, {"size", 4096}}})), -278,
       "size value in disk item is out of range"},
      {"disk slot twice", set("disks", json::array({{{"slot", 3}, {"size", 10485760}}, {{"slot", 3}, {"size", 10485760}}})),
       -298, "slot 3 has been defined twice in disk slots"},
      {"sectors the wrong way round",
       set("disks", json::array({{{"slot", 2}, {"size", 10485760}, {"sector_size", {{"logical", 4096}, {"physical", 512}}}}})),
       -297, "Logical sector size (4096) should be smaller or equal to physical sector size (512)"},
      {"quota", set("vdc_id", 34), -213, "vDC storage quota depleted"},
      {"vDC being deleted", set("vdc_id", 35), -210, "VM generation failed: vDC 35 is being deleted"},
      {"network of another vDC", set("network_ports", json::array({{{"slot", 1}, {"network_id", 999}}})), -262,
       "Network id==999 isn't assigned to vdc id==31"},
      {"ip guard off off an isolated network",
       set("network_ports", json::array({{{"slot", 1}, {"network_id", 310}, {"ip_guard", false}}})), -263,
       "Disabling ip_guard available on Isolated networks only"},
      {"skip_v4 null", set("network_ports", json::array({{{"slot", 1}, {"network_id", 310}, {"skip_v4", nullptr}}})),
       -32602, "network_port: invalid type: null, expected a boolean"},
      {"resolver not an object", guest("resolver", 1), -290, "Invalid guest section: resolver item is not a HASH"},
      {"pool unknown", set("pool_selector", "123456"), -209, "Can't find pool for the VM"},
      {"pool not consuming", set("pool_selector", "09400"), -255, "Can't use pool (guid==09400) since it's not consuming"},
      {"cpu priority", set("cpu_priority", 21), -236, "cpu_priority param value is out of allowed range"},
  };
  // A `web01` VM may already exist from the full creation, so the counts are compared with this
  // value instead of zero.
  const std::string before = leftovers("web01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so edits do not add up.
    json params = good_params();
    c.edit(params);
    const auto called = call(params);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    EXPECT_EQ(message_of(called.result.error()), c.message);
    // A refusal must come before anything leaves the process: no command on the broker and no job
    // waiting for an answer that nobody will send.
    EXPECT_TRUE(commands(*storage_agent, called.rpc_id).empty());
    EXPECT_FALSE(job_exists(called.rpc_id));
  }
  // Checked once after the loop, so a row left by any of the cases shows here, though not which
  // case left it.
  EXPECT_EQ(leftovers("web01"), before);
}

TEST_F(VmsCreate, ScopedCallersNeedTheVdcAndSendNoServiceId) {
  // The caller's scope is vDC 33 and the request names 31.
  auto refused = call(good_params(), vdc_grants(33));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(code_of(refused.result.error()), -403);

  json params = good_params();
  params["name"] = "scoped01";
  // Text that is no number would not fit a service id, yet the creation succeeds and stores 0: for
  // a scoped caller the member is not used.
  params["service_id"] = "not a number";
  const auto called = call(params, vdc_grants(31));
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  EXPECT_EQ(scalar("SELECT service FROM vm.machine WHERE name = 'scoped01'"), "0");
  // An error answer ends the creation, so that it does not stay pending in the stores shared with
  // later tests. Its message is a number, which the reply area has to cope with.
  ASSERT_TRUE(deliver(called.rpc_id, json{{"error", {{"code", 5}, {"message", 7}}}}));
}

// ---- A failure after the commit leaves nothing ---------------------------------------------------

TEST_F(VmsCreate, FailureAfterTheCommitRemovesTheVm) {
  struct Case {
    const char* name;
    const char* selector;
    std::int32_t code;
  };
  // Pool 8900 consumes, has a node and has free console ports, so the creation gets through its
  // checks and commits. Node 89 has no storage agent in this stand, so the command then finds no
  // taker and the committed rows have to be taken back.
  const Case cases[] = {
      {"no storage agent takes the command", "8900", -32603},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("gone{}", c.selector);
    const std::string before = leftovers(name);
    json params = good_params();
    params["name"] = name;
    params["pool_selector"] = c.selector;
    const auto called = call(params);
    ASSERT_FALSE(called.result);
    if (c.code != -32603) EXPECT_EQ(code_of(called.result.error()), c.code);
    EXPECT_EQ(leftovers(name), before);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.machine WHERE name = '{}'", name)), "0");
    // The client gets this failure straight from the method, so a job or pending record left
    // behind would wait for an agent's answer that cannot come.
    EXPECT_FALSE(job_exists(called.rpc_id));
    EXPECT_FALSE(vi_exists(called.rpc_id));
  }
}

// A pool without a node is refused before the transaction: no VM is committed, so none is left
// behind even where taking one back would fail.
TEST_F(VmsCreate, APoolWithoutANodeCommitsNoVm) {
  // The trigger makes deleting a VM on pool 9200 fail. If the method committed first and looked
  // for the node afterwards, its clean-up would hit the trigger and the row would stay, which the
  // counts below would show.
  exec("CREATE FUNCTION vm.pin_z92() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'pinned'; END $$; "
       "CREATE TRIGGER pin_z92 BEFORE DELETE ON vm.machine FOR EACH ROW WHEN (OLD.pool = 9200) "
       "EXECUTE FUNCTION vm.pin_z92()");
  const std::string before = leftovers("nonode");
  json params = good_params();
  params["name"] = "nonode";
  params["pool_selector"] = "9200";
  const auto called = call(params);
  // Dropped before the first assertion: a failed `ASSERT` leaves the test at once, and the trigger
  // would then stay in the shared database.
  exec("DROP TRIGGER pin_z92 ON vm.machine; DROP FUNCTION vm.pin_z92()");
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -219);
  EXPECT_EQ(message_of(called.result.error()), "Can't find nodeId of pool z92");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.machine WHERE name = 'nonode'"), "0");
  EXPECT_EQ(leftovers("nonode"), before);
  EXPECT_TRUE(commands(*storage_agent, called.rpc_id).empty());
  EXPECT_FALSE(job_exists(called.rpc_id));
  EXPECT_FALSE(vi_exists(called.rpc_id));
}

// ---- The pool choice ------------------------------------------------------------------------------

// The pool a creation's disks go to: z91 (node 91), z92 (no node) and z89 (node 89) consume, z94
// does not. Each case has its own capacity samples (one a pool, with its age in minutes) and the
// image's distribution map.
TEST_F(VmsCreate, ThePoolChoiceFollowsTheImageAndRecentSamples) {
  // `samples` is spliced into a `VALUES` list as it stands. `selector` is what a client would send
  // as `pool_selector`, and `code` and `message` matter only where `chosen` is empty.
  struct Case {
    const char* name;
    const char* samples;  // (guid, capacity_pct, age in minutes), ...
    json per_pool_status;  // null: the profile has none
    std::optional<std::string> selector;
    const char* chosen;  // the pool's name; "" refused
    std::int32_t code = 0;
    std::string message = "";
  };
  const json active = {{"status", "active"}};
  const json pending = {{"status", "pending"}};
  const json failed = {{"status", "failed"}};
  // In the first case usage is 30, 20 and 25 percent, so z92 wins. In the third z92 is still
  // lowest, but its image is only pending, so z89 with 25 wins. The cases at 59 and 61 minutes
  // enclose the age limit. With no active pool in a non-empty map, the choice falls back to the
  // least used pool and the image check then refuses it, which is why that refusal names z92 and
  // not z91.
  const Case cases[] = {
      {"no map: the least used", "(9100, 30, 0), (9200, 20, 0), (8900, 25, 0)", nullptr, std::nullopt, "z92"},
      {"an empty map: the least used, no image check", "(9100, 30, 0), (9200, 20, 0)", json::object(), std::nullopt,
       "z92"},
      {"the active pools only, though a pending one is less used", "(9100, 30, 0), (9200, 20, 0), (8900, 25, 0)",
       {{"z89", active}, {"z92", pending}}, std::nullopt, "z89"},
      {"the least used of the active pools", "(9100, 30, 0), (9200, 20, 0), (8900, 25, 0)",
       {{"z91", active}, {"z89", active}}, std::nullopt, "z89"},
      {"a sample 61 minutes old does not count", "(9100, 30, 0), (9200, 5, 61)", nullptr, std::nullopt, "z91"},
      {"a sample 59 minutes old does", "(9100, 30, 0), (9200, 5, 59)", nullptr, std::nullopt, "z92"},
      {"a pool not consuming is never chosen", "(9400, 1, 0), (9100, 30, 0)", nullptr, std::nullopt, "z91"},
      {"no recent sample at all", "(9100, 5, 61)", nullptr, std::nullopt, "", -209, "Can't find pool for the VM"},
      {"the active pool has no recent sample", "(9100, 30, 0), (9200, 20, 61)", {{"z92", active}}, std::nullopt, "",
       -209, "Can't find pool for the VM"},
      {"only a failed image: the least used, then refused", "(9100, 30, 0), (9200, 20, 0)", {{"z91", failed}},
       std::nullopt, "", -259, "image is not available on the selected pool: z92"},
      {"a selector outside the map", "(9100, 30, 0)", {{"z89", active}}, "9100", "", -259,
       "image is not available on the selected pool: z91"},
      {"a selector with leading zeros, the image active there", "", {{"z91", active}}, "009100", "z91"},
      {"a selector needs no sample", "", nullptr, "8900", "z89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no samples, which also removes the seeded one for pool 9100; it is put
    // back after the call through the method.
    exec("DELETE FROM storage.pool_capacity");
    // An empty string means no samples, and `VALUES` without a row is not valid SQL.
    if (*c.samples)
      exec(fmt::format("INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) SELECT g, p, now() - "
                       "make_interval(mins => a) FROM (VALUES {}) v(g, p, a)",
                       c.samples));
    // No map and an empty map are different inputs: null becomes an absent optional, while `{}` is
    // passed on as an empty object.
    const auto map = c.per_pool_status.is_null() ? std::nullopt : std::optional<json>(c.per_pool_status);
    // Starts as an error, so a coroutine that did not get to its assignment fails the check
    // instead of looking like a choice.
    ndd::Result<vmm::ChosenPool, DispatcherError> got = ndd::unexpected(DispatcherError::InternalError("not run"));
    run_loop([&](Tasks tasks) -> asio::awaitable<void> {
      // `choose_pool()` takes the selector and the map as arguments, so the frame needs no
      // parameters and serves only for its context.
      Frame frame(json::object(), global_grants(), std::move(tasks));
      got = co_await vmm::choose_pool(frame.ctx(), c.selector, map);
    });
    if (*c.chosen) {
      ASSERT_TRUE(got) << got.error().debug_string();
      EXPECT_EQ(got->name, c.chosen);
      // The guid comes back in its plain form: the selector `009100` gives `9100`, the text the
      // database prints.
      EXPECT_EQ(got->guid, scalar(fmt::format("SELECT guid::text FROM storage.pool WHERE name = '{}'", c.chosen)));
      EXPECT_EQ(got->lif, scalar(fmt::format("SELECT host(lif) FROM storage.pool WHERE name = '{}'", c.chosen)));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(code_of(got.error()), c.code);
    EXPECT_EQ(message_of(got.error()), c.message);
  }

  // Through the method: the profile's map decides, so the VM goes to z91 though z92 is less used.
  exec("DELETE FROM storage.pool_capacity; INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES "
       "(9100, 30, now()), (9200, 20, now())");
  // The doubled braces are `fmt` escapes; the stored value is an object with z91 active and z92
  // pending.
  exec(fmt::format(R"(UPDATE vm.os_profile SET per_pool_status = '{{"z91": {{"status": "active"}}, "z92": )"
                   R"({{"status": "pending"}}}}' WHERE id = '{}')",
                   kProfile));
  json params = good_params();
  params.erase("pool_selector");
  params["name"] = "auto01";
  const auto called = call(params);
  // The profile and the capacity sample are restored before the first assertion, so that a failure
  // here does not change the pool choice in later tests.
  exec(fmt::format("UPDATE vm.os_profile SET per_pool_status = NULL WHERE id = '{}'; DELETE FROM storage.pool_capacity; "
                   "INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES (9100, 10, now())",
                   kProfile));
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  EXPECT_EQ(scalar("SELECT pool FROM vm.machine WHERE name = 'auto01'"), "9100");
  auto sent = commands(*storage_agent, called.rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "storage-queue-91");
  EXPECT_EQ(sent[0].json.at("params").at("pool_name"), "z91");
  // Ends this creation as well, leaving no pending record or job behind.
  ASSERT_TRUE(deliver(called.rpc_id, json{{"error", {{"code", 5}, {"message", "no"}}}}));
}

// A pool whose console address has fewer than two free ports, or no free NVMe-oF console port
// left: the creation is refused and leaves nothing.
TEST_F(VmsCreate, APoolOutOfConsolePortsCreatesNothing) {
  // A creation takes two console ports on its pool's address. z95 has one, z97 none and z98 two,
  // so only z98 gets as far as the NVMe-oF port. The pools stay for the rest of the suite, but
  // they have no capacity sample, so they can be picked only by a selector.
  exec(R"(
    INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, consuming) VALUES
        (9500, 'z95', 91, '10.0.0.95', 1, 1, true), (9700, 'z97', 91, '10.0.0.97', 1, 1, true),
        (9800, 'z98', 91, '10.0.0.98', 1, 1, true);
    INSERT INTO vm.console_lif_port (lif, port) VALUES ('10.0.0.95', 5900), ('10.0.0.98', 5900), ('10.0.0.98', 5901);
  )");
  struct Case {
    const char* name;
    const char* selector;
    bool nvmf_taken;  // every free NVMe-oF console port is taken away for the call
    std::string message;
  };
  const Case cases[] = {
      {"one port left on the pool's address", "9500", false,
       "VM generation failed: Console ports fetch returned 1 rows instead of 2"},
      {"no port on the pool's address", "9700", false,
       "VM generation failed: Console ports fetch returned 0 rows instead of 2"},
      {"no NVMe-oF console port left", "9800", true,
       "VM generation failed: NVMe-oF console port fetch returned 0 rows instead of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("noconsole{}", c.selector);
    const std::string before = leftovers(name);
    // Only free ports are removed; those in use by existing VMs keep their rows. They are parked
    // in an ordinary table, which can be read back over any connection, unlike a temporary one.
    if (c.nvmf_taken)
      exec("CREATE TABLE nvmf_free AS SELECT port FROM vm.nvmf_console_port_pool p WHERE NOT EXISTS "
           "(SELECT 1 FROM vm.nvmf_console_port n WHERE n.port = p.port); "
           "DELETE FROM vm.nvmf_console_port_pool WHERE port IN (SELECT port FROM nvmf_free)");
    json params = good_params();
    params["name"] = name;
    params["pool_selector"] = c.selector;
    const auto called = call(params);
    // Put back before the assertions, since later creations need a free port and a failed `ASSERT`
    // would skip this.
    if (c.nvmf_taken)
      exec("INSERT INTO vm.nvmf_console_port_pool (port) SELECT port FROM nvmf_free; DROP TABLE nvmf_free");
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), -210);
    EXPECT_EQ(message_of(called.result.error()), c.message);
    EXPECT_EQ(leftovers(name), before);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.machine WHERE name = '{}'", name)), "0");
    // The counts in `leftovers()` find console ports without a VM. This looks at the three
    // addresses directly, so the single port of z95 must not stay taken after the refusal.
    EXPECT_EQ(scalar("SELECT count(*) FROM vm.console_port WHERE lif IN ('10.0.0.95', '10.0.0.97', '10.0.0.98')"), "0");
    EXPECT_TRUE(commands(*storage_agent, called.rpc_id).empty());
    EXPECT_FALSE(job_exists(called.rpc_id));
    EXPECT_FALSE(vi_exists(called.rpc_id));
  }
}

// ---- The vDC quota under concurrency --------------------------------------------------------------

// vDC 32 has a quota of 1 GiB; each creation asks for 1 GiB. Both pass the early check; the
// creation lock of the vDC is held from outside until both wait on it, then released: one creation
// holds the space, the other is refused.
TEST_F(VmsCreate, TwoCreationsCannotBothPassAQuotaOfOne) {
  // Sets the quota the race depends on, so that the test does not rely on the seed being
  // untouched.
  exec("UPDATE management.vdc SET quota_space_gb = 1 WHERE id = 32");
  json first = good_params(32);
  first["name"] = "race-a";
  // One disk of exactly 1 GiB: either creation fits the quota alone, and the two together need 2.
  first["disks"] = json::array({{{"slot", 1}, {"size", 1073741824}}});
  json second = first;
  second["name"] = "race-b";

  // A connection of its own, so that its open transaction holds the lock while the creations run
  // on theirs. The second key is the vDC's id, and the pair must be the one the method locks,
  // otherwise neither creation would wait here.
  pqxx::connection holder(db_url());
  pqxx::work lock_tx(holder);
  lock_tx.exec("SELECT pg_advisory_xact_lock(1986880369, 32)");

  asio::io_context io;
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "vmcreate-race");
  // Both frames live in the test body and so outlast `io.run()`, during which the coroutines refer
  // to them.
  Frame a(first, global_grants(), tasks), b(second, global_grants(), tasks);
  ndd::frame::MethodResult ra = ndd::unexpected(DispatcherError::InternalError("not run"));
  ndd::frame::MethodResult rb = ra;
  // Needs a thread of its own because `io.run()` keeps this one busy until both creations are
  // done, and they cannot finish while the lock is held. Between here and `join()` only this
  // thread uses `lock_tx`.
  std::thread release([&] {
    pqxx::connection watcher(db_url());
    // Waits up to about 20 seconds, 2000 rounds of 10 ms, for two ungranted requests, then lets go
    // in any case so that the test cannot hang. For a lock with two keys PostgreSQL shows the
    // first as `classid` and the second as `objid`. Both creations share one loop thread, so the
    // count reaches 2 only if waiting for the lock does not block that thread.
    for (int i = 0; i < 2000; ++i) {
      pqxx::nontransaction q(watcher);
      if (q.exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 1986880369 "
                 "AND objid = 32 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")[0][0].as<int>() >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lock belongs to the transaction, so the commit releases it and lets the waiting
    // creations through one after the other.
    lock_tx.commit();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The lambdas are named locals, not temporaries, because their coroutines use the captures
        // through the lambda object, which must therefore live until both have finished.
        auto one = [&]() -> asio::awaitable<void> { ra = co_await run_method(a); };
        auto two = [&]() -> asio::awaitable<void> { rb = co_await run_method(b); };
        // `&&` starts both and resumes when both are done. Awaiting them one after the other would
        // deadlock until the watcher gave up, as the second would not begin to wait for the lock.
        co_await (one() && two());
        // Background work the creations started on this group is given up to 10 seconds to finish
        // before the loop ends and the frames go away.
        co_await tasks->join(std::chrono::seconds(10));
      },
      asio::detached);
  io.run();
  release.join();
  // Exactly one may succeed. Two successes would mean that the quota was not checked again under
  // the lock, and two refusals that the space was lost to both.
  ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(code_of(refused.error()), -213);
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.machine WHERE name IN ('race-a', 'race-b')"), "1");
  // The winner's storage agent has not answered, so its hold is still there and is the only one
  // for this vDC.
  EXPECT_EQ(scalar("SELECT sum(space_gb) FROM vm.create_space_hold WHERE vdc = 32"), "1");
}


// A vDC deleted while a creation waits for its lock takes no VM: the creation finds the vDC gone
// under the lock and is refused, with nothing written.
TEST_F(VmsCreate, AVdcDeletedWhileACreationWaitsTakesNoVm) {
  json params = good_params(32);
  params["name"] = "late-vm";
  pqxx::connection holder(db_url());
  pqxx::work deletion(holder);
  // The same key pair that a creation for vDC 32 takes, held here in the role of the deletion.
  deletion.exec("SELECT pg_advisory_xact_lock(1986880369, 32)");

  asio::io_context io;
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "vmcreate-gone");
  Frame frame(params, global_grants(), tasks);
  ndd::frame::MethodResult result = ndd::unexpected(DispatcherError::InternalError("not run"));
  std::thread release([&] {
    pqxx::connection watcher(db_url());
    for (int i = 0; i < 2000; ++i) {
      pqxx::nontransaction q(watcher);
      // One waiter is enough here, as there is a single creation. By then it has passed the checks
      // that come before the lock and found the vDC present.
      if (q.exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 1986880369 "
                 "AND objid = 32 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")[0][0].as<int>() >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Moved out of the way rather than deleted, so that the suite gets it back.
    deletion.exec("UPDATE management.vdc SET id = 3932 WHERE id = 32");
    // The change of id and the lock belong to one transaction, so when the creation gets the lock,
    // vDC 32 is already gone for any new read. With the change in a transaction of its own after
    // the unlock, the creation could still find it.
    deletion.commit();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await run_method(frame);
        co_await tasks->join(std::chrono::seconds(10));
      },
      asio::detached);
  io.run();
  release.join();
  // Restores the vDC before the assertions, so that a failure does not take it from other tests.
  exec("UPDATE management.vdc SET id = 32 WHERE id = 3932");
  ASSERT_FALSE(result);
  // -207 and not the quota's -213: under the lock the missing vDC is reported as such. The
  // creation had waited with no VM row written, so the count below is zero.
  EXPECT_EQ(code_of(result.error()), -207);
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.machine WHERE name = 'late-vm'"), "0");
}

}  // namespace
}  // namespace vms_create_test
