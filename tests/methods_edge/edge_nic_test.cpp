// edge-add-nic and edge-remove-nic end to end, and what an edge's removal puts back when an agent
// refuses it: the methods against a migrated database and the request stores, the commands taken
// by a storage agent and a VM agent (node_3870) played on the real broker (node 3871 has none), the
// cluster manager played over ZeroMQ, the agents' answers handed to the storage and VM agents'
// reply areas, which answer the client once. What each path leaves: the edge VM's ports and their
// addresses, its lock and admin status, the pending records of the request and its command.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "background/async_timeout.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "methods/edge/edge_add_nic.hpp"
#include "methods/edge/edge_remove.hpp"
#include "methods/edge/edge_remove_nic.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace edge_nic_test {
namespace {

namespace me = ndd::methods::edge;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// The ids in the 38700 range are repeated as literals in the seed SQL and in expected texts such
// as "storage-queue-3870", so changing a constant here means changing those too.
constexpr std::int32_t kNode = 3870;
constexpr std::int32_t kVdc = 3871;
constexpr std::int32_t kOtherVdc = 3872;
constexpr std::int32_t kOwner = 38701;
constexpr std::int32_t kNet = 38710;      // vDC 3871's, pool 10.38.70.10-99
constexpr std::int32_t kForeign = 38711;  // vDC 3872's only
constexpr std::int32_t kFull = 38712;     // vDC 3871's with an address limit of 0
constexpr std::int64_t kPool = 387000;    // z3870 on node 3870; 387100: z3871 on node 3871 (no agents)

// Both stay null until the stand's `then` callback fills them, so they may be dereferenced in
// tests but not during static initialisation.
nivaro_test::AgentSim* storage_agent = nullptr;
nivaro_test::AgentSim* vm_agent = nullptr;
// The counters are raised before use and are not reset between tests, because the tests share one
// database and leave their rows in it. The first VM is therefore 38701, the first port 38721 and
// the first edge id ends in 000000000001.
std::int32_t last_vm = 38700;
std::int32_t last_edge = 0;
std::int32_t last_port = 38720;

// The defaults describe an edge that both NIC methods accept: VM unlocked, observed status 1,
// version 4, on the node that has agents. A test names the one or two members that it wants to
// differ.
struct Edge {
  // The stopped check of the NIC methods follows this value: with 3 they refuse the VM as running,
  // even though `wanted` is still 1.
  std::int32_t observed = 1;  // status_map
  std::int32_t wanted = 1;    // vm.machine.status
  // The text goes into the INSERT without quotes, so "NULL" stores an SQL NULL and "3" a number.
  const char* hw_version = "4";
  // With 387100 a command is meant for node 3871, where no agent takes it; that is how the tests
  // get a command that cannot go out.
  std::int64_t pool = kPool;
  bool locked = false;
  // This sets the vDC of the edge's row alone. The VM's own vDC is 3871 even when this is empty,
  // so a test can tell which of the two the access check reads.
  std::optional<std::int32_t> vdc = kVdc;  // the edge's tenant
};
struct Made {
  std::string edge_id;
  std::int32_t vm = 0;
};

// The tests pass attribute 1 with a vDC id and attribute 2 with a user id: scoped(2, 38701) lets
// the owner add a NIC, while scoped(1, 3872) is denied on an edge of vDC 3871.
ndd::auth::CallerGrants scoped(std::int32_t attr, std::int32_t value) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = attr, .value = value, .role_id = 38766});
  return g;
}
// By default the caller has unrestricted grants and the edge feature is on, so cases about
// parameters or the VM's state do not stop at the feature switch or at the access check.
struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
  bool edge_on = true;
};

class EdgeNic : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    // The handler given here is the storage agents' one, so a reply from the VM agent has to be
    // delivered with its own area named. The cluster manager gives one fixed answer, with z3870 up
    // on 3870, whatever it is asked.
    vm_stand_up({.name = "edgenic",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {kNode},
                 .storage_nodes = {kNode},
                 .cluster = answer_always(R"({"response":[["zpool_z3870",true,"up",3870]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (3870, 'n3870', '10.38.70.1', 68719476736, 32), (3871, 'n3871', '10.38.71.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet) VALUES
                       (387000, 'z3870', 3870, '10.0.38.70', 1, 1, '10.9.38.70'),
                       (387100, 'z3871', 3871, '10.0.38.71', 1, 1, NULL);
                   INSERT INTO management.vdc (id, name) VALUES (3871, 'v3871'), (3872, 'v3872');
                   INSERT INTO management.an_user (id, name, active) VALUES (38701, 'edge-owner', true);
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu) VALUES
                       (38710, 2, 'edge-net', '10.38.70.0/24', '10.38.70.1', 1500),
                       (38711, 2, 'foreign', '10.38.71.0/24', '10.38.71.1', 1500),
                       (38712, 2, 'full', '10.38.72.0/24', '10.38.72.1', 1500);
                   SELECT network.fill_blockaddr(38710, '10.38.70.10', '10.38.70.99');
                   SELECT network.fill_blockaddr(38712, '10.38.72.10', '10.38.72.19');
                   INSERT INTO network.vdc_assignment (network_id, vdc_id, addr_limit) VALUES
                       (38710, 3871, NULL), (38711, 3872, NULL), (38712, 3871, 0);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, state,
                                              is_cluster_shared)
                       VALUES ('6b2c0a52-3b0e-4d7c-9a55-0f0e0d3870aa', 'edge-nic', 2, 2, 1, 3, 'active', true);
                 )",
                 .then = [] {
                   // The agents can be looked up only here, once the stand has set them up for the
                   // nodes listed above.
                   storage_agent = storage_agent_of(kNode);
                   vm_agent = vm_agent_of(kNode);
                   return std::string();
                 }});
  }

  // An edge and its service VM of vDC 3871.
  static Made make_edge(const Edge& e = {}) {
    // The VM number also makes the dataset guid, 387000000 + vm, and its name: VM 38701 gets guid
    // 387038701 and 'z3870/.vm/000038701'. A new VM thus gets unused values for all of them.
    const std::int32_t vm = ++last_vm;
    const std::string edge_id = fmt::format("e3870000-0000-4000-8000-{:012}", ++last_edge);
    // The placeholders are numbered because several values occur more than once; {0} is the VM id
    // in all the statements. A new argument belongs at the end of the list, or the numbers after
    // it shift. The dataset comes before the machine that names it as its root, and the machine
    // before the rows that name the machine.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{9}/.vm/{0:09}', {8}, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, locked, created, modified)
          VALUES ({0}, 3871, 'edge{0}', {2}, 3, '6b2c0a52-3b0e-4d7c-9a55-0f0e0d3870aa', {3}, 2147483648, 2, {8}, {1}, 0,
                  true, NULL, {4}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {0});
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {5}, 100, now());
      INSERT INTO network.an_edge (id, vm_id, owner, vdc_id, modified)
          VALUES ('{6}', {0}, 38701, {7}, '2023-11-14 22:13:20.2+00');
    )",
                     vm, 387000000 + vm, e.wanted, e.hw_version, e.locked ? "true" : "false", e.observed, edge_id,
                     e.vdc ? std::to_string(*e.vdc) : std::string("NULL"), e.pool, e.pool == kPool ? "z3870" : "z3871"));
    return {edge_id, vm};
  }

  // A port of the VM on kNet at stored slot `slot` with the next free address of its pool.
  static std::int32_t add_port(std::int32_t vm, std::int32_t slot) {
    const std::int32_t port = ++last_port;
    // The port id's two low bytes end the MAC, which keeps MACs distinct: port 38721 is 0x9741 and
    // gets 58:9c:fc:38:97:41. The address is the lowest one in the pool without an allocation. If
    // the pool had none left, the last INSERT would add no row and the port would exist without an
    // address, which ports_of would show as unequal counts.
    exec(fmt::format(R"(
      INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard)
          VALUES ({0}, 38710, '58:9c:fc:38:{2:02x}:{3:02x}', true, false);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({1}, {0}, {4});
      INSERT INTO network.ippool_port_allocations (port, address, network)
          SELECT {0}, b.an_address, 38710 FROM network.ippool_blockaddr b
          WHERE b.network_id = 38710 AND NOT EXISTS (SELECT 1 FROM network.ippool_port_allocations a
                                                     WHERE a.network = 38710 AND a.address = b.an_address)
          ORDER BY b.an_address LIMIT 1;
    )",
                     port, vm, (port >> 8) & 0xff, port & 0xff, slot));
    return port;
  }

  // Runs the method in this process with a fresh frame, so grants, user and feature switch apply
  // to one call alone. The parameters go through the method's own decoder, which is why the tests
  // can expect decoding texts as well as refusals by the method itself.
  static Called call(const std::string& method, std::optional<json> params, const Caller& who = {}) {
    nivaro_test::FrameSetup setup{.grants = who.grants,
                                  .caller = {.uid = who.uid},
                                  .adjust = [on = who.edge_on](ndd::services::Services& s) {
                                    s.cluster_options.edge = on;
                                    s.cluster_options.edges_vdc = kVdc;
                                  }};
    // Each method has its own parameter type, so the decoder is chosen by name. A name other than
    // the two NIC methods falls through to edge-remove, so a mistyped name would run a removal.
    if (method == "edge-add-nic")
      return call_method(method, std::move(params), setup, decoded<me::EdgeAddNicParams>(&me::edge_add_nic));
    if (method == "edge-remove-nic")
      return call_method(method, std::move(params), setup, decoded<me::EdgeRemoveNicParams>(&me::edge_remove_nic));
    return call_method(method, std::move(params), setup, decoded<me::EdgeRemoveParams>(&me::edge_remove));
  }

  // Gives code and text in one string so that a table case can compare both at once. A call that
  // succeeds reads "succeeded", which matches no expected error and fails the case with a clear
  // message.
  static std::string error_text(const Called& called) {
    if (called.result) return "succeeded";
    return fmt::format("{} {}", code_of(called.result.error()), message_of(called.result.error()));
  }

  // "<ports> <addresses>" the VM holds.
  static std::string ports_of(std::int32_t vm) {
    // An address counts through the port it belongs to, so "2 1" would mean a port without an
    // address. An address whose port is no longer assigned to the VM is not counted here.
    return scalar(fmt::format(
        "SELECT (SELECT count(*) FROM vm.vale_port_assignment WHERE machine_id = {0}) || ' ' || "
        "(SELECT count(*) FROM network.ippool_port_allocations a JOIN vm.vale_port_assignment v ON v.port_id = a.port "
        "WHERE v.machine_id = {0})",
        vm));
  }
  // "<admin status> <locked>" of the VM.
  static std::string vm_state(std::int32_t vm) {
    return scalar(fmt::format("SELECT status || ' ' || coalesce(locked, false) FROM vm.machine WHERE id = {}", vm));
  }
  // "<VM agent records> <jobs>" that name the VM, whatever their ids.
  static std::string records_of_vm(std::int32_t vm) {
    // Counting by VM and not by request id also catches a record stored under an id the test does
    // not know, as after a refusal, where no relay id was logged.
    auto counted = nivaro_test::run(services().sqlite.with_connection(
        [vm](SQLite::Database& db) -> ndd::Result<std::string, ndd::db::DbError> {
          SQLite::Statement q(db, "SELECT (SELECT count(*) FROM vireq_store WHERE vm_id = ?1) || ' ' || "
                                  "(SELECT count(*) FROM job_store WHERE vm_id = ?1)");
          // ?1 stands twice in the query and is one parameter, so a single bind fills both.
          q.bind(1, vm);
          q.executeStep();
          return q.getColumn(0).getString();
        }));
    EXPECT_TRUE(counted) << counted.error().text();
    // The word cannot equal a pair of counts, so a failed query also fails the comparison at the
    // caller.
    return counted ? *counted : std::string("failed");
  }
  // The relay rpc id of the request's command, from the line that reports it relayed.
  static std::string relay_rpc_id(const ScopedCapture& capture, const std::string& rpc_id) {
    // The relay id is made inside the method and is not part of its result, so it is read from the
    // log. The capture must be open before the call. The first line that names both the request
    // and a relay id is taken.
    for (const auto& e : capture.events()) {
      const auto at = e.message.find("relay_rpc_id=");
      if (e.message.find("rpc_id=" + rpc_id) == std::string::npos || at == std::string::npos) continue;
      // 13 is the length of "relay_rpc_id=" and 36 that of a UUID in text form. If no line
      // matches, the result is empty, so the tests assert a length of 36 before they use it.
      return e.message.substr(at + 13, 36);
    }
    return {};
  }
  // The id must be the relay id, since the agent knows the command by that and not by the client's
  // request id. A refusal has an `error` member in place of `result`.
  static json storage_reply(const std::string& relay, const std::string& method, bool ok) {
    json body = {{"id", relay}, {"jsonrpc", "2.0"}, {"method", method}};
    if (ok)
      body["result"] = {{"code", 1}};
    else
      body["error"] = {{"code", 7}, {"message", "not done"}};
    return body;
  }

  // The request's time-out, as the finaliser runs it; the answers it published to the client.
  static std::vector<std::string> time_out(const std::string& rpc_id, const std::string& method) {
    // The vector is shared because the callback below is copied into the dependencies and its
    // coroutine writes to it while the finaliser runs.
    auto published = std::make_shared<std::vector<std::string>>();
    // The client's answers are recorded here and not sent over the broker. They do not appear
    // among the replies on the client's queue, so a test can still check there that a later agent
    // answer sent nothing.
    ndd::background::FinalizeDeps deps{
        .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
        .stores = stores(),
        .publish_client_reply = [published](std::string, std::string, std::string body)
            -> boost::asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
          published->push_back(std::move(body));
          co_return ndd::Result<void, ndd::error::DispatcherError>{};
        }};
    // The row is built by hand, as though the request had been found unanswered, so no test has to
    // wait for a real time limit. rpc_id must be a valid UUID, since the parse result is
    // dereferenced unchecked.
    ndd::db::entities::api_request::UnrepliedRequest row{
        .id = *ndd::core::Uuid::parse(rpc_id), .method = method, .params = std::nullopt, .sync_req = true, .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                             ndd::background::FinalizeReason::AgentTimeout));
    return *published;
  }
};

// ---- edge-add-nic ---------------------------------------------------------------------------------

TEST_F(EdgeNic, AnAddedInterfaceGoesToTheStorageAgentAndItsReplyAnswersTheClientOnce) {
  // Observed status 6 is accepted for an addition just as the default 1 is; the refusals below use
  // 3.
  const Made edge = make_edge({.observed = 6});
  // Stored slots lie four above the positions a client names: this port at 5 occupies position 1,
  // and the request for position 2 is stored at 6.
  add_port(edge.vm, 5);
  ScopedCapture capture(Level::Debug);
  // The network as a string, the guard as true.
  const auto called = call("edge-add-nic",
                           json{{"edge_id", edge.edge_id}, {"network_id", "38710"}, {"slot", 2}, {"ip_guard", true}},
                           {.grants = scoped(2, kOwner), .uid = 38701});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  const std::string relay = relay_rpc_id(capture, rpc_id);
  ASSERT_EQ(relay.size(), 36u);
  EXPECT_EQ(capture
                .with_message(fmt::format("edge-add-nic: uid=38701, edge_id={}, network_id=38710, slot=2", edge.edge_id))
                .size(),
            1u);
  EXPECT_EQ(capture
                .with_message(fmt::format("edge-add-nic: rpc_id={} edge_id={} vm_id={} network_id=38710 slot=2 "
                                          "node_id=3870 relay_rpc_id={} → relayed",
                                          rpc_id, edge.edge_id, edge.vm, relay))
                .size(),
            1u);
  // The port with its address is written and the VM locked until the agent answers.
  EXPECT_EQ(ports_of(edge.vm), "2 2");
  // An addition leaves the admin status at 1 and sets the lock alone.
  EXPECT_EQ(vm_state(edge.vm), "1 true");
  const std::string port = scalar(
      fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 6", edge.vm));

  // The command is looked up by the relay id, which the agent sends back in its reply; the
  // client's own id is not in the command's `id`.
  const auto sent = commands(*storage_agent, relay);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "storage-queue-3870");
  const json& body = sent[0].json;
  EXPECT_EQ(body["method"], "vms-add-nic");
  EXPECT_EQ(body["id"], relay);
  EXPECT_EQ(body["params"]["net_link_pattern"], "eth");
  EXPECT_EQ(body["params"]["zero_based_link"], true);
  // The agent gets the full list of the VM's ports, the old one included, and not just the added
  // one.
  EXPECT_EQ(body["params"]["network_ports"].size(), 2u) << body.dump();
  // Besides its parameters the command carries a result with the new port's data, so slot, address
  // and MAC are settled before the agent acts.
  const json& data = body["result"]["data"];
  EXPECT_EQ(data["slot"], 6);
  EXPECT_EQ(data["network_id"], kNet);
  EXPECT_EQ(std::to_string(data["port_id"].get<std::int32_t>()), port);
  EXPECT_EQ(data["address"], "10.38.70.11");
  EXPECT_TRUE(data["mac"].is_string());

  const auto record = vi(relay);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->method, "vms-add-nic");
  // The guard sent as true is stored as the number 1, and the limit left out is stored as null,
  // not dropped.
  EXPECT_EQ(record->params, (json{{"id", edge.vm}, {"ip_guard", 1}, {"port_id", std::stoi(port)}, {"ratelimit_mbits", nullptr}}));
  EXPECT_EQ(record->pool_guid, std::to_string(kPool));
  // Two jobs belong to one request: the parent under the client's id and the child under the relay
  // id. The parent holds what is needed to answer the client and to release the lock.
  const auto parent = job(rpc_id);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->method, "edge-add-nic");
  EXPECT_EQ(parent->reply_to, client().queue());
  EXPECT_EQ(parent->service_id, 15);
  EXPECT_EQ(parent->internal, "edge");
  EXPECT_EQ(parent->edge_id, edge.edge_id);
  EXPECT_EQ(parent->uid, 38701);
  EXPECT_TRUE(parent->vm_locked);
  const auto child = job(relay);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->method, "vms-add-nic");
  // The link to the parent is how a reply that carries the relay id reaches the client's request.
  // The child has no user of its own.
  EXPECT_EQ(child->parent, rpc_id);
  EXPECT_EQ(child->reply_to, "");
  EXPECT_FALSE(child->uid);

  // The reply is handed to the storage area's handler directly; the lock and the records are
  // checked after it because the handler, not the method, finishes the request.
  ASSERT_TRUE(deliver(relay, storage_reply(relay, "vms-add-nic", true)));
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["code"], 1) << answers[0].dump();
  EXPECT_EQ(ports_of(edge.vm), "2 2");
  EXPECT_EQ(vm_state(edge.vm), "1 false");
  // Both jobs and the agent record are gone, so nothing is left for a time-out to answer a second
  // time.
  EXPECT_EQ(records_of_vm(edge.vm), "0 0");
}

// The cases share their edges, so a case that wrote a port or kept a lock would also upset those
// after it. The checks therefore run after each case and not once at the end.
TEST_F(EdgeNic, AdditionRefusalsWriteNothing) {
  const Made edge = make_edge();
  // Takes position 1, which the case of the taken position asks for; position 2 stays free for the
  // cases that must fail for another reason.
  add_port(edge.vm, 5);
  const Made running = make_edge({.observed = 3});
  const Made tenantless = make_edge({.vdc = std::nullopt});
  const auto add = [&](const Made& e, std::int32_t slot, std::int32_t network = kNet) {
    return json{{"edge_id", e.edge_id}, {"network_id", network}, {"slot", slot}};
  };
  json limited = add(edge, 2);
  limited["ratelimit_mbits"] = 100000;
  // A guard may be the JSON value true or a number in text, but the word "true" in quotes is read
  // as digits and refused. The number 1.0 is refused as well, though its value is whole.
  json guarded = add(edge, 2);
  guarded["ip_guard"] = "true";
  json fraction = add(edge, 2);
  fraction["ip_guard"] = 1.0;
  json addressed = add(edge, 2);
  addressed["address"] = "10.38.70.300";
  // Apart from what its name says, a case sends a valid request, so the text shows which check
  // refused. Slot 0 fails the range check while decoding; slot 5 passes it and is refused by the
  // method with another code. The edge without a vDC has a VM in vDC 3871 and is still denied to a
  // caller of that vDC: access follows the edge's row.
  const struct Case {
    const char* name;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"the feature off", add(edge, 2), "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"no slot", json{{"edge_id", edge.edge_id}, {"network_id", kNet}}, "-32602 missing field `slot`"},
      {"two positions", json::array({edge.edge_id, kNet}),
       "-32602 invalid length 2, expected struct Params with 10 elements"},
      {"upper-case digits", add({"E3870000-0000-4000-8000-000000000001", 0}, 2),
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"E3870000-0000-4000-8000-000000000001\")}]"},
      {"slot 0", add(edge, 0), "-32602 slot: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"a limit above 99999", limited,
       "-32602 ratelimit_mbits: Validation error: range [{\"max\": Number(99999.0), \"min\": Number(0.0), "
       "\"value\": Number(100000)}]"},
      {"a guard as the text true", guarded, "-32602 invalid digit found in string"},
      {"a guard as 1.0", fraction, "-32602 expected i32-compatible number"},
      {"an address that is none", addressed,
       "-32602 address: Validation error: ip [{\"value\": String(\"10.38.70.300\")}]"},
      {"no such edge", add({"e3870000-0000-4000-8000-999999999999", 0}, 2),
       "-17506 Edge id e3870000-0000-4000-8000-999999999999 doesn't exist"},
      {"another vDC's caller", add(edge, 2), "-403 Access denied", {.grants = scoped(1, kOtherVdc), .uid = 38702}},
      {"a vDC caller and an edge without vDC", add(tenantless, 2), "-403 Access denied",
       {.grants = scoped(1, kVdc), .uid = 38702}},
      {"a running VM", add(running, 2), fmt::format("-17533 Edge ID=={} must be stopped in order to add a NIC",
                                                    running.edge_id)},
      {"position 5", add(edge, 5), "-17535 Slot 5 is occupied or out of range"},
      {"a taken position", add(edge, 1), "-17535 Slot 1 is occupied or out of range"},
      {"another vDC's network", add(edge, 2, kForeign), "-17500 network_id=38711 not in vDC"},
      {"the vDC's limit reached", add(edge, 2, kFull),
       "-3550 address limit of network_id == 38712 at vdc_id == 3871 has been reached (limit == 0; used == 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call("edge-add-nic", c.params, c.who)), c.error);
    // The edges a case does not name are checked too, so a write to the wrong VM would show.
    for (const Made& e : {edge, running, tenantless}) {
      EXPECT_EQ(vm_state(e.vm), "1 false");
      EXPECT_EQ(records_of_vm(e.vm), "0 0");
    }
    EXPECT_EQ(ports_of(edge.vm), "1 1");
    EXPECT_EQ(ports_of(running.vm), "0 0");
  }
}

// A port whose command cannot go out (no agent on the pool's node) goes again with its address,
// and only a lock the request took is released.
TEST_F(EdgeNic, AnAdditionThatCannotGoOutTakesItsPortBackAndReleasesOnlyItsOwnLock) {
  // With the lock already held the request still gets as far as sending, so the error is the same
  // in both rounds. What differs is who owns the lock afterwards.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "locked by another operation" : "free");
    // Pool 387100 is on node 3871, whose queue has no agent behind it. The port is written first
    // and the send fails after that.
    const Made edge = make_edge({.pool = 387100, .locked = held});
    const auto called = call("edge-add-nic", json{{"edge_id", edge.edge_id}, {"network_id", kNet}, {"slot", 3}});
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), -17500);
    EXPECT_NE(message_of(called.result.error()).find("storage-queue-3871"), std::string::npos)
        << message_of(called.result.error());
    EXPECT_EQ(ports_of(edge.vm), "0 0");
    // ports_of looks at assigned ports and would miss a port row whose assignment alone was
    // deleted. The count covers the whole network 38710, so an unassigned port left by an earlier
    // test would fail it as well.
    EXPECT_EQ(scalar("SELECT count(*) FROM network.vale_port p WHERE NOT EXISTS "
                     "(SELECT 1 FROM vm.vale_port_assignment a WHERE a.port_id = p.id) AND p.network_id = 38710"),
              "0");
    // A lock that was there before the request stays: releasing it would open the VM to other work
    // while its owner still relies on it.
    EXPECT_EQ(vm_state(edge.vm), held ? "1 true" : "1 false");
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
    // The caller gets the error as the method's result; a reply published as well would answer the
    // client twice.
    EXPECT_TRUE(no_client_reply(called.rpc_id));
  }
}

// ---- edge-remove-nic ------------------------------------------------------------------------------

// The port stays until the storage agent confirmed it took it off the VM: a refusal keeps it.
TEST_F(EdgeNic, ARemovedInterfaceGoesOnlyOnceTheStorageAgentConfirmedIt) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "confirmed" : "refused");
    const Made edge = make_edge();
    add_port(edge.vm, 5);
    // Two ports, so that a confirmed removal leaves "1 1" and shows that just the named port went;
    // with one port, removing all of them would look the same.
    const std::int32_t port = add_port(edge.vm, 6);
    ScopedCapture capture(Level::Debug);
    // The parameters go by position here, edge first and port second; the other tests of this
    // method use names.
    const auto called = call("edge-remove-nic", json::array({edge.edge_id, port}), {.uid = 7});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    EXPECT_TRUE(called.result->relayed());
    const std::string& rpc_id = called.rpc_id;
    const std::string relay = relay_rpc_id(capture, rpc_id);
    ASSERT_EQ(relay.size(), 36u);
    EXPECT_EQ(capture.with_message(fmt::format("edge-remove-nic: uid=7, edge_id={}, port_id={}", edge.edge_id, port))
                  .size(),
              1u);
    EXPECT_EQ(capture
                  .with_message(fmt::format("edge-remove-nic: rpc_id={} edge_id={} vm_id={} port_id={} node_id=3870 "
                                            "relay_rpc_id={} → relayed",
                                            rpc_id, edge.edge_id, edge.vm, port, relay))
                  .size(),
              1u);
    // In contrast to an addition, the database is not changed ahead of the agent, so a refusal has
    // nothing to put back except the lock.
    EXPECT_EQ(ports_of(edge.vm), "2 2");
    EXPECT_EQ(vm_state(edge.vm), "1 true");

    const auto sent = commands(*storage_agent, relay);
    ASSERT_EQ(sent.size(), 1u);
    const json& body = sent[0].json;
    EXPECT_EQ(body.size(), 3u) << body.dump();
    // The removal's command is named vm-remove-nic, while the addition's is vms-add-nic. Replies
    // carry the same names, so the prefixes must not be made alike here.
    EXPECT_EQ(body["method"], "vm-remove-nic");
    EXPECT_EQ(body["params"]["vm_id"], edge.vm);
    EXPECT_EQ(body["params"]["port_id"], port);
    EXPECT_EQ(body["params"]["net_link_pattern"], "eth");
    EXPECT_EQ(body["params"]["zero_based_link"], true);
    const auto record = vi(relay);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->params, (json{{"id", edge.vm}, {"port_id", port}}));
    const auto parent = job(rpc_id);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->method, "edge-remove-nic");
    EXPECT_EQ(parent->uid, 7);
    EXPECT_EQ(job(relay)->parent, rpc_id);

    ASSERT_TRUE(deliver(relay, storage_reply(relay, "vm-remove-nic", ok)));
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    // The answer has an error exactly when the agent refused.
    EXPECT_EQ(answers[0].contains("error"), !ok) << answers[0].dump();
    EXPECT_EQ(ports_of(edge.vm), ok ? "1 1" : "2 2");
    // The lock goes in both rounds, since the command is over whether or not the agent did the
    // work.
    EXPECT_EQ(vm_state(edge.vm), "1 false");
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  }
}

TEST_F(EdgeNic, RemovalRefusalsTouchNeitherPortNorLock) {
  const Made edge = make_edge();
  const std::int32_t port = add_port(edge.vm, 5);
  const Made other = make_edge();
  const std::int32_t foreign = add_port(other.vm, 5);
  // This VM is of version 3 and also running, and the refusal names the version: that check comes
  // before the one for a stopped VM.
  const Made v3 = make_edge({.observed = 3, .hw_version = "3"});
  const std::int32_t v3_port = add_port(v3.vm, 5);
  // A VM without a version is treated as version 3, even though it is stopped and its port exists.
  const Made unversioned = make_edge({.hw_version = "NULL"});
  const std::int32_t unversioned_port = add_port(unversioned.vm, 5);
  const Made running = make_edge({.observed = 3});
  const std::int32_t running_port = add_port(running.vm, 5);
  const auto remove = [](const Made& e, std::int32_t p) { return json{{"edge_id", e.edge_id}, {"port_id", p}}; };
  // A port of another VM gives the same text as an edge that does not exist, so the answer does
  // not tell which of the two was wrong. Where both parameters are invalid, the texts are joined
  // by a line break, the edge's first. Empty grants are denied and do not count as unrestricted.
  const struct Case {
    const char* name;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"the feature off", remove(edge, port), "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"one position", json::array({edge.edge_id}), "-32602 invalid length 1, expected struct Params with 2 elements"},
      {"three positions", json::array({edge.edge_id, port, 1}),
       "-32602 invalid length 3, expected fewer elements in array"},
      {"a port as text", json{{"edge_id", edge.edge_id}, {"port_id", "1"}},
       "-32602 invalid type: string \"1\", expected i32"},
      {"both wrong", remove({"E3870000", 0}, 0),
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"E3870000\")}]\nport_id: Validation error: "
       "range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"no such edge", remove({"e3870000-0000-4000-8000-999999999999", 0}, port),
       fmt::format("-17606 Edge id e3870000-0000-4000-8000-999999999999 doesn't exist or has no port_id {} assigned",
                   port)},
      {"another VM's port", remove(edge, foreign),
       fmt::format("-17606 Edge id {} doesn't exist or has no port_id {} assigned", edge.edge_id, foreign)},
      {"another vDC's caller", remove(edge, port), "-403 Access denied", {.grants = scoped(1, kOtherVdc), .uid = 38702}},
      {"no scope entries", remove(edge, port), "-403 Access denied", {.grants = {}, .uid = 38702}},
      {"version 3, running", remove(v3, v3_port), "-17600 v3 VM has no ability to remove nic"},
      {"no version", remove(unversioned, unversioned_port), "-17600 v3 VM has no ability to remove nic"},
      {"running", remove(running, running_port),
       fmt::format("-17600 vm id=={} must be stopped in order to remove nic", running.vm)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call("edge-remove-nic", c.params, c.who)), c.error);
    // All five VMs are checked after each case, the owner of the foreign port among them.
    for (const Made& e : {edge, other, v3, unversioned, running}) {
      EXPECT_EQ(ports_of(e.vm), "1 1");
      EXPECT_EQ(scalar(fmt::format("SELECT coalesce(locked, false)::text FROM vm.machine WHERE id = {}", e.vm)),
                "false");
      EXPECT_EQ(records_of_vm(e.vm), "0 0");
    }
  }
}

TEST_F(EdgeNic, ARemovalThatCannotGoOutKeepsThePortAndReleasesOnlyItsOwnLock) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "locked by another operation" : "free");
    // As with the addition, the pool on node 3871 makes the sending fail after the method has
    // dealt with the lock.
    const Made edge = make_edge({.pool = 387100, .locked = held});
    const std::int32_t port = add_port(edge.vm, 5);
    const auto called = call("edge-remove-nic", json{{"edge_id", edge.edge_id}, {"port_id", port}});
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), -17600);
    EXPECT_NE(message_of(called.result.error()).find("storage-queue-3871"), std::string::npos)
        << message_of(called.result.error());
    // The port is still there because its deletion waits for the agent's confirmation, and no
    // command went out that could bring one.
    EXPECT_EQ(ports_of(edge.vm), "1 1");
    EXPECT_EQ(vm_state(edge.vm), held ? "1 true" : "1 false");
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
    EXPECT_TRUE(no_client_reply(called.rpc_id));
  }
}

// An agent that never answers: the time-out answers the client once, releases the lock the request
// took and takes the request's records; a late answer finds nothing to answer.
TEST_F(EdgeNic, AnInterfaceCommandNobodyAnswersIsFinishedByItsTimeOutAlone) {
  for (const char* method : {"edge-add-nic", "edge-remove-nic"}) {
    SCOPED_TRACE(method);
    const Made edge = make_edge();
    // The removal names this port; for the addition it occupies position 1, which leaves the
    // requested position 2 free.
    const std::int32_t port = add_port(edge.vm, 5);
    ScopedCapture capture(Level::Debug);
    const bool adding = std::string(method) == "edge-add-nic";
    const auto called = call(method, adding ? json{{"edge_id", edge.edge_id}, {"network_id", kNet}, {"slot", 2}}
                                            : json{{"edge_id", edge.edge_id}, {"port_id", port}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    const std::string relay = relay_rpc_id(capture, called.rpc_id);
    ASSERT_EQ(relay.size(), 36u);
    EXPECT_EQ(vm_state(edge.vm), "1 true");

    // The time-out is run after the command went out and before any agent reply, so the parent job
    // is still there for it to finish.
    const auto answered = time_out(called.rpc_id, method);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(json::parse(answered[0]).contains("error")) << answered[0];
    EXPECT_EQ(vm_state(edge.vm), "1 false");
    // The parent job is looked up by its id as well, since the count below sees only records that
    // name the VM.
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");

    (void)deliver(relay, storage_reply(relay, adding ? "vms-add-nic" : "vm-remove-nic", true));
    // time_out keeps its answer in its own vector, so a reply found on the client's queue could
    // come only from the late answer. The delivery's result is ignored because the outcome that
    // matters is this silence.
    EXPECT_TRUE(no_client_reply(called.rpc_id));
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  }
}

// ---- edge-remove refused by its agents --------------------------------------------------------------

// Whichever agent refuses, the VM's previous admin status comes back while it still shows the
// removal's; one set since stays.
TEST_F(EdgeNic, ARefusedRemovalPutsThePreviousAdminStatusBack) {
  // `after` is compared with vm_state. The VM starts at status 3 and a removal sets 9: a refusal
  // that finds 9 puts 3 back, while one that finds 5 leaves the 5, since someone else wrote it in
  // the meantime. The lock is released in all three cases.
  const struct Case {
    const char* name;
    bool vm_agent_removed;
    const char* changed_since;  // a status written while the command was out, or none
    const char* after;
  } cases[] = {
      {"the VM agent refuses", false, nullptr, "3 false"},
      {"the storage agent refuses", true, nullptr, "3 false"},
      {"the VM agent refuses a VM whose status changed since", false, "5", "5 false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous status is 3 and not the default 1, so a handler that put back a fixed 1 would
    // fail.
    const Made edge = make_edge({.wanted = 3});
    ScopedCapture capture(Level::Debug);
    const auto called = call("edge-remove", json{{"edge_id", edge.edge_id}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    const std::string relay = relay_rpc_id(capture, called.rpc_id);
    ASSERT_EQ(relay.size(), 36u);
    EXPECT_EQ(vm_state(edge.vm), "9 true");
    // The VM agent is asked first; the storage agent gets its command only after the VM agent has
    // confirmed.
    ASSERT_EQ(commands(*vm_agent, relay).size(), 1u);
    if (c.changed_since) exec(fmt::format("UPDATE vm.machine SET status = {} WHERE id = {}", c.changed_since, edge.vm));

    // Both steps run under the same relay id, so one refusal serves for either agent.
    const json refusal = {{"id", relay}, {"jsonrpc", "2.0"}, {"error", {{"code", 5}, {"message", "not removed"}}}};
    if (c.vm_agent_removed) {
      // The area must be named, or the reply would go to the storage handler the stand was set up
      // with.
      ASSERT_TRUE(deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                          {.area = &ndd::callbacks::vm::kArea}));
      ASSERT_EQ(commands(*storage_agent, relay).size(), 1u);
      json storage_refusal = refusal;
      // The storage agent's refusal also names its method; the VM agent's is delivered without
      // one.
      storage_refusal["method"] = "vms-remove";
      ASSERT_TRUE(deliver(relay, storage_refusal));
    } else {
      ASSERT_TRUE(deliver(relay, refusal, {.area = &ndd::callbacks::vm::kArea}));
    }
    const auto answers = client_replies(called.rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["error"]["message"], "not removed") << answers[0].dump();
    EXPECT_EQ(vm_state(edge.vm), c.after);
    // The edge's row outlasts the refusal, so the client can ask for the removal again.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.an_edge WHERE id = '{}'", edge.edge_id)), "1");
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  }
}

}  // namespace
}  // namespace edge_nic_test
