// vms-add-nic, vm-remove-nic and vm-ratelimit-nic end to end: the methods against a migrated
// database and the request stores, their commands taken by a storage agent (storage-queue-66) and
// a VM agent (node_66) played on the real broker (node 67 has neither), the cluster manager played
// over ZeroMQ (pool z66 runs on node 66), and the agents' answers handed to the storage agents' and
// the VM agents' reply areas, which answer the client once. What each path leaves: the ports with
// their addresses, the VM's lock, the pending records, the journal row.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <pqxx/pqxx>

#include "background/async_timeout.hpp"
#include "callbacks/storage/area.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "callbacks/vm/area.hpp"
#include "methods/vm/vm_ratelimit_nic.hpp"
#include "methods/vm/vm_remove_nic.hpp"
#include "methods/vm/vms_add_nic.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"
#include "support/agent_sim.hpp"
#include "support/grants.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace vm_nic_test {
namespace {

namespace asio = boost::asio;
namespace vmm = ndd::methods::vm;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// The seed SQL, the pool name the cluster manager answers with, and the routing keys expected
// below all spell this node as a literal 66. Changing the constant alone would therefore start
// agents for a node that no seeded pool names.
constexpr std::int32_t kNode = 66;
// Shares its number with kBridged by coincidence: this one is a user id, the other a network id.
// The database gives this user vDC 41 through role 966, while the tests hand it grants for vDC 42.
// That mismatch is what leads to the access denied answers instead of the "no VM in scope" ones.
constexpr std::int32_t kScopedUser = 661;  // its roles grant vDC 41
constexpr std::int32_t kBridged = 661;     // network of type 2 in vDC 41, pool 10.66.1.10-19
constexpr std::int32_t kIsolated = 662;    // network of type 1 in vDC 41, pool 10.66.2.10-19
constexpr std::int32_t kLimited = 663;     // network of vDC 41 with an address limit of 1
constexpr std::int32_t kForeign = 664;     // a network of vDC 42 only
constexpr std::int32_t kRaced = 665;       // network of vDC 41 with an address limit of 1, for two at once
// First key of the two-key advisory lock that guards a network's address pool; the network id is
// the second. It has to equal the class the method locks with. Otherwise the race test would hold
// a lock nobody waits on, and its watcher would poll until it gives up.
constexpr std::int32_t kIpPoolLockClass = 1768976495;
constexpr const char* kWindows = "6b2c0a52-3b0e-4d7c-9a55-0f0e0d0c0b66";  // its guests name NICs "Ethernet", from 0
constexpr const char* kLinux = "6b2c0a52-3b0e-4d7c-9a55-0f0e0d0c0b67";    // "eth", from 1

// Not owned here: both pointers are filled in once the suite's setup runs and stay null before
// that. The plain TEST cases on parameter decoding use neither, so they need no broker or
// database.
nivaro_test::AgentSim* storage_agent = nullptr;
nivaro_test::AgentSim* vm_agent = nullptr;
// Both counters are incremented before use and never reset, so ids stay unique across the tests of
// one process: the first VM is 661 and the first port 6601. Rows left by one test therefore can't
// collide with those of the next.
std::int32_t last_vm = 660;
std::int32_t last_port = 6600;

// Describes one VM row for make_vm. The defaults give a stopped VM on the pool that works, with
// one port, so a test names just the fields it departs from. Designated initialisers must follow
// the declaration order, so reordering the fields breaks the callers.
struct Vm {
  // 1 passes as stopped and 3 is used for running. The removal refusals also try 10, which is
  // turned away just like 3, so being stopped isn't simply the opposite of running.
  std::int32_t observed = 1;     // status_map
  std::int32_t wanted = 1;       // vm.machine.status
  // Pasted into the SQL without quotes, as rhost is, so "NULL" becomes a real SQL NULL and "4" a
  // number. A value that needs quoting has to bring its own quotes.
  const char* hw_version = "4";
  const char* rhost = "NULL";
  // The choice of pool is how a test picks its failure. 6600 lets the command reach an agent, with
  // 6700 the pool map resolves but the publish fails, and with 6800 the request already fails at
  // the pool map.
  std::int64_t pool = 6600;      // z66 (node 66); 6700: z67 (node 67, no agents); 6800: z68 (no node)
  bool locked = false;
  const char* os_profile = kLinux;
  // Numbered 1 to 5 as clients see them; the database stores each one plus 4, so client slot 1 is
  // looked up below as slot = 5. An empty list would make a VM without ports.
  std::vector<std::int32_t> slots = {1};  // client slots of its ports, each on kBridged with one address
};

// Builds the grants by hand instead of loading them from the role tables, so a test can pair any
// vDC with any user id, including pairs the database contradicts.
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 966});
  return g;
}
// The grants and the user id travel separately because the methods use both: the id decides which
// VMs are found, the grants whether the found VM may be changed. By default nothing is restricted.
struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
};

class VmNic : public nivaro_test::VmStand {
 protected:
  // Runs once for the whole suite, so the tests share one database and the same agents. Checks
  // that count rows globally, such as strays(), therefore also see what earlier tests left behind.
  static void SetUpTestSuite() {
    // The seed passes through fmt::format, whose two placeholders take the OS profile ids, so a
    // literal brace in the SQL would have to be doubled. Networks 663 and 665 get ten addresses
    // each against a limit of 1, so a refusal there comes from the limit and not from an empty
    // pool. Network 664 gets no addresses, as the one test that names it expects to be refused
    // over the vDC.
    vm_stand_up({.name = "vmnic",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {kNode},
                 .storage_nodes = {kNode},
                 .cluster = answer_always(R"({"response":[["zpool_z66",true,"up",66]]})"),
                 .seed = fmt::format(R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (66, 'n66', '10.66.0.1', 68719476736, 32), (67, 'n67', '10.67.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet) VALUES
                       (6600, 'z66', 66, '10.0.0.66', 1, 1, '10.9.0.66'), (6700, 'z67', 67, '10.0.0.67', 1, 1, NULL),
                       (6800, 'z68', NULL, '10.0.0.68', 1, 1, NULL);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, state,
                                              is_cluster_shared)
                       VALUES ('{}', 'win-nic', 3, 2, 1, 7, 'active', true), ('{}', 'linux-nic', 2, 2, 1, 3, 'active', true);
                   INSERT INTO management.vdc (id, name) VALUES (41, 'v41'), (42, 'v42');
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu) VALUES
                       (661, 2, 'bridged', '10.66.1.0/24', '10.66.1.1', 1500),
                       (662, 1, 'isolated', '10.66.2.0/24', '10.66.2.1', 1500),
                       (663, 2, 'limited', '10.66.3.0/24', '10.66.3.1', 1500),
                       (664, 2, 'foreign', '10.66.4.0/24', '10.66.4.1', 1500),
                       (665, 2, 'raced', '10.66.5.0/24', '10.66.5.1', 1500);
                   SELECT network.fill_blockaddr(661, '10.66.1.10', '10.66.1.99');
                   SELECT network.fill_blockaddr(662, '10.66.2.10', '10.66.2.19');
                   SELECT network.fill_blockaddr(663, '10.66.3.10', '10.66.3.19');
                   SELECT network.fill_blockaddr(665, '10.66.5.10', '10.66.5.19');
                   INSERT INTO network.vdc_assignment (network_id, vdc_id, addr_limit) VALUES
                       (661, 41, NULL), (662, 41, NULL), (663, 41, 1), (664, 42, NULL), (665, 41, 1);
                   INSERT INTO management.a_role (id, name) VALUES (966, 'nic');
                   INSERT INTO management.an_user (id, name, active) VALUES (661, 'scoped', true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (661, 966);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (661, 966, 1, 41);
                 )",
                                     kWindows, kLinux),
                 .then = [] {
                   // Both agents are looked up once by node and kept, since the command helpers
                   // need to ask a particular agent what it received for a request id.
                   storage_agent = storage_agent_of(kNode);
                   vm_agent = vm_agent_of(kNode);
                   return std::string();
                 }});
  }

  // A VM of vDC 41 with its ports (addresses 10.66.1.<port % 90 + 10>... taken from the pool).
  static std::int32_t make_vm(const Vm& vm = {}) {
    // The other unique numbers are derived from this id. VM 661 gets dataset guid 6600661, dataset
    // name z66/.vm/000000661 and console port 36661, so none of them needs a counter of its own.
    const std::int32_t id = ++last_vm;
    // The names have to match the seeded pools, because they become the first part of the
    // dataset's name. Any guid other than 6600 and 6700 ends up as z68.
    const char* pool_name = vm.pool == 6600 ? "z66" : vm.pool == 6700 ? "z67" : "z68";
    // The dataset goes in first because the machine row names it as its root, and the console port
    // and status rows follow because they name the machine. Placeholders are positional: {2} is
    // the wanted status and {10} the observed one, which a test may set apart. The last argument,
    // 7 or 3, repeats the type id of the seeded OS profile.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{9}/.vm/{0:09}', {8}, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, locked, created, modified)
          VALUES ({0}, 41, 'vm{0}', {2}, {11}, '{3}', {4}, 2147483648, 2, {8}, {1}, 0, true, {5}, {6},
                  '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {7});
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {10}, 100, now());
    )",
                     id, 6600000 + id, vm.wanted, vm.os_profile, vm.hw_version, vm.rhost, vm.locked ? "true" : "false",
                     36000 + id, vm.pool, pool_name, vm.observed, std::string(vm.os_profile) == kWindows ? 7 : 3));
    // Ports are created in the order of the list, so their ids and addresses rise in that order
    // whatever the slot numbers are.
    for (std::int32_t slot : vm.slots) add_port(id, slot);
    return id;
  }
  // A port of the VM on kBridged at client slot `slot`, with the next free address of its pool.
  static std::int32_t add_port(std::int32_t vm, std::int32_t slot) {
    // The port id also supplies the last two bytes of the MAC, which keeps MACs unique while ids
    // stay below 65536. Port 6601 is 0x19c9 and gets 58:9c:fc:66:19:c9.
    const std::int32_t port = ++last_port;
    // The address is the lowest one of network 661 without an allocation, found by the NOT EXISTS
    // filter. If the pool had run out, the INSERT ... SELECT would add no row and raise no error,
    // leaving a port without an address; ports_of would then show unequal numbers, such as "1 0".
    // The slot is stored as the client's number plus 4.
    exec(fmt::format(R"(
      INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard)
          VALUES ({0}, 661, '58:9c:fc:66:{2:02x}:{3:02x}', true, false);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({1}, {0}, {4});
      INSERT INTO network.ippool_port_allocations (port, address, network)
          SELECT {0}, b.an_address, 661 FROM network.ippool_blockaddr b
          WHERE b.network_id = 661 AND NOT EXISTS (SELECT 1 FROM network.ippool_port_allocations a
                                                   WHERE a.network = 661 AND a.address = b.an_address)
          ORDER BY b.an_address LIMIT 1;
    )",
                     port, vm, (port >> 8) & 0xff, port & 0xff, slot + 4));
    return port;
  }
  static std::string locked(std::int32_t vm) {
    // A NULL in the column reads as unlocked. The result is text, so the tests compare it with
    // "true" and "false" and not with a bool.
    return scalar(fmt::format("SELECT coalesce(locked, false)::text FROM vm.machine WHERE id = {}", vm));
  }
  // "ports allocations" of the VM: its assignments and their addresses.
  static std::string ports_of(std::int32_t vm) {
    // Addresses are reached through the assignments, so a port that lost its assignment drops out
    // of both numbers. "2 2" means two ports with one address each, and "2 1" would mean a port
    // whose address is gone. Rows that have come loose from their VM show up in strays() instead.
    return scalar(fmt::format(
        "SELECT (SELECT count(*) FROM vm.vale_port_assignment WHERE machine_id = {0}) || ' ' || "
        "(SELECT count(*) FROM network.ippool_port_allocations a JOIN vm.vale_port_assignment v ON v.port_id = a.port "
        "WHERE v.machine_id = {0})",
        vm));
  }
  // Ports and allocations that no VM holds any more.
  static std::string strays() {
    // Looks at the whole database and not at one VM, because a half-finished rollback leaves rows
    // that no VM leads to. A port without an assignment counts on the left, an address whose port
    // has none on the right, so a port left behind with its address gives "1 1".
    return scalar(
        "SELECT (SELECT count(*) FROM network.vale_port p WHERE NOT EXISTS (SELECT 1 FROM vm.vale_port_assignment a "
        "WHERE a.port_id = p.id)) || ' ' || (SELECT count(*) FROM network.ippool_port_allocations x WHERE NOT EXISTS "
        "(SELECT 1 FROM vm.vale_port_assignment a WHERE a.port_id = x.port))");
  }

  static Called add_nic(const json& params, const Caller& who = {}) {
    // Skips the router: the wrapper decodes the params and calls the method with the given grants
    // and user id. The returned value carries the request id as well as the result, and that id is
    // the key to the commands, pending records and client replies. The two helpers below work the
    // same way.
    return call_method("vms-add-nic", params, {.grants = who.grants, .caller = {.uid = who.uid}},
                       decoded<vmm::VmsAddNicParams>(&vmm::vms_add_nic));
  }
  static Called remove_nic(const json& params, const Caller& who = {}) {
    return call_method("vm-remove-nic", params, {.grants = who.grants, .caller = {.uid = who.uid}},
                       decoded<vmm::VmRemoveNicParams>(&vmm::vm_remove_nic));
  }
  static Called ratelimit_nic(const json& params, const Caller& who = {}) {
    return call_method("vm-ratelimit-nic", params, {.grants = who.grants, .caller = {.uid = who.uid}},
                       decoded<vmm::VmRatelimitNicParams>(&vmm::vm_ratelimit_nic));
  }

  // The request through the router and its route row, as the road hands it over, by an
  // unrestricted caller; its open journal row first.
  static nivaro_test::Routed routed(const ndd::jsonrpc::JsonRpcRequest& request) {
    journal_row(request.id.to_string(), request.method);
    // Replies are directed to the test client's queue, so client_replies() can later find the
    // answer under the request's id.
    return nivaro_test::route_as(request, nivaro_test::global_grants(),
                                 {.services = services(), .stores = stores(), .reply_to = client().queue()});
  }

  static std::vector<nivaro_test::AgentMessage> storage_commands(const std::string& rpc_id) {
    return commands(*storage_agent, rpc_id);
  }
  static void storage_agent_answers(const std::string& rpc_id, const std::string& method, const json& reply) {
    // Works on a copy, so a test can build its expected client answer from the same reply
    // afterwards. The id ties the reply to the waiting request.
    json body = reply;
    body["id"] = rpc_id;
    body["jsonrpc"] = "2.0";
    body["method"] = method;
    // A failed ASSERT leaves just this helper, not the calling test, which goes on and then fails
    // at its next check on the client's answer.
    ASSERT_TRUE(deliver(rpc_id, body));
  }
  static void vm_agent_answers(const std::string& rpc_id, const json& reply) {
    json body = reply;
    body["id"] = rpc_id;
    body["jsonrpc"] = "2.0";
    // The area is named here because the suite's default handler is the storage agents' one.
    // Unlike a storage reply, this one carries no method member.
    ASSERT_TRUE(deliver(rpc_id, body, {.area = &ndd::callbacks::vm::kArea}));
  }
  // A configuration check outcome cached for the VM; whether one is cached.
  static void cache_check(std::int32_t vm) {
    // The entry is stamped with the current time so that it counts as fresh. Tests put it in after
    // the method has run and before the agent answers; whatever happens to it in between is then
    // the reply's doing.
    stores().check_results().cache_config_check_result(
        vm, {.status = "match", .actual_hash = "h", .fetched = std::chrono::steady_clock::now()});
  }
  static bool check_cached(std::int32_t vm) { return stores().check_results().check_result_cache_get(vm).has_value(); }
  static std::string error_text(const Called& called) {
    // A plain word instead of an empty text, so a request that wrongly succeeds shows up clearly
    // in a failed comparison and can't match any expected "<code> <message>".
    if (called.result) return "succeeded";
    return fmt::format("{} {}", code_of(called.result.error()), message_of(called.result.error()));
  }
};

// The text a client gets with the error.
std::string message(const ndd::error::DispatcherError& e) { return e.to_jsonrpc_response(std::nullopt).message.value_or(""); }

// ---- Through the router -----------------------------------------------------------------------

// Each method by its name through the router and its route row: a port change goes to the pool's
// storage agent with the VM's item (hv_faults 0 where neither the VM nor its profile sets them)
// and leaves the client's answer to the agent's reply; a stopped VM's rate limit is answered at once.
TEST_F(VmNic, EachMethodIsReachedThroughItsRouteRow) {
  // The params are built by captureless lambdas, which convert to the function pointer, because
  // the VM and port ids exist only once the loop has made them. The last member decides which half
  // of the loop body applies.
  const struct Case {
    const char* method;
    json (*params)(std::int32_t vm, std::int32_t port);
    const char* command;  // the storage agent's, or the routed data's message without one
    bool relayed;
  } cases[] = {
      {"vms-add-nic", [](std::int32_t vm, std::int32_t) { return json{{"id", vm}, {"network_id", kBridged}}; },
       "vms-add-nic", true},
      {"vm-remove-nic", [](std::int32_t vm, std::int32_t port) { return json{{"vm_id", vm}, {"port_id", port}}; },
       "vm-remove-nic", true},
      {"vm-ratelimit-nic",
       [](std::int32_t vm, std::int32_t port) {
         return json{{"vm_id", vm}, {"port_id", port}, {"ratelimit_mbits", 10}};
       },
       "Ratelimit has been set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Two ports, so a removal leaves one behind for the command to carry. The port picked next is
    // client slot 1, stored as 5; the add case ignores it.
    const std::int32_t vm = make_vm({.slots = {1, 2}});
    const std::int32_t port = std::stoi(
        scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 5", vm)));
    const auto& request = nivaro_test::kept_request(c.method, c.params(vm, port));
    const std::string rpc_id = request.id.to_string();
    const auto out = routed(request);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->result->at("code"), 1);
    EXPECT_EQ(out->relayed, c.relayed);
    // An answer given at once carries its own data and leaves no pending record, and there is no
    // command to look at, so the loop moves on.
    if (!c.relayed) {
      EXPECT_EQ(out->result->at("data"), (json{{"message", c.command}}));
      EXPECT_FALSE(vi(rpc_id));
      continue;
    }
    EXPECT_EQ(out->result->at("data"), (json{{"message", "relayed"}}));
    const auto sent = storage_commands(rpc_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json.value("method", ""), c.command);
    EXPECT_EQ(sent[0].json["params"]["hv_faults"], (json{{"sigabort", {{"interval", 0}, {"restarts", 0}}}}));
    // Has to come before the agent's reply is delivered, as it shows that the relay itself sent
    // the client nothing.
    EXPECT_TRUE(no_client_reply(rpc_id));
    // An error reply is enough to end both relayed requests in the same way: one answer to the
    // client, the lock released and the job gone. What a refusal does to the port rows is covered
    // by the tests of each method.
    storage_agent_answers(rpc_id, c.command, {{"error", {{"code", -1}, {"message", "no"}}}});
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
    EXPECT_EQ(locked(vm), "false");
    EXPECT_FALSE(job(rpc_id));
  }
}

// ---- vms-add-nic ------------------------------------------------------------------------------

TEST_F(VmNic, AnAddedPortIsToldToTheStorageAgentWhoseReplyAnswersTheClientOnce) {
  // Slots 1, 2 and 4 leave a gap at 3 with 5 free as well, so the test can tell "lowest free" from
  // "one after the highest", which would give 5.
  const std::int32_t vm = make_vm({.os_profile = kWindows, .slots = {1, 2, 4}});
  auto called = add_nic({{"id", vm}, {"network_id", kBridged}, {"ip_guard", true}, {"ratelimit_mbits", 100}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;

  // The port is written with the lowest free slot (3, stored 7), its MAC and an address.
  const std::string port = scalar(fmt::format(
      "SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 7", vm));
  ASSERT_FALSE(port.empty());
  // The prefix ca:7f: marks a MAC the method generated; ports made by add_port start with 58:9c:
  // instead.
  EXPECT_EQ(scalar(fmt::format("SELECT ip_guard || ' ' || ratelimit_mbits || ' ' || network_id || ' ' || "
                               "left(port_mac::text, 6) FROM network.vale_port WHERE id = {}",
                               port)),
            "true 100 661 ca:7f:");
  // Read back from the database because the test can't know which free address was taken. The
  // command is then held against the stored value, so the agent and the database have to agree.
  const std::string address =
      scalar(fmt::format("SELECT host(address) FROM network.ippool_port_allocations WHERE port = {}", port));
  EXPECT_FALSE(address.empty());

  // The command: to the storage agent of the pool's node, exactly four members.
  const auto sent = storage_commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "storage-queue-66");
  EXPECT_EQ(sent[0].header("rpc_id"), rpc_id);
  const json& body = sent[0].json;
  EXPECT_EQ(body["id"], rpc_id);
  EXPECT_EQ(body["method"], "vms-add-nic");
  // The four are id, method, params and result, with no jsonrpc member. Checking the size catches
  // an extra member that the checks by name would miss.
  EXPECT_EQ(body.size(), 4u) << body.dump();
  const std::string mac = scalar(fmt::format("SELECT port_mac::text FROM network.vale_port WHERE id = {}", port));
  // The new port is described here with the client's slot number, 3, although the row stores 7.
  EXPECT_EQ(body["result"], (json{{"data",
                                   {{"address", address},
                                    {"mac", mac},
                                    {"network_id", kBridged},
                                    {"port_id", std::stoi(port)},
                                    {"slot", 3}}}}));
  const json& item = body["params"];
  EXPECT_EQ(item["id"], vm);
  // The three ports the VM had plus the new one: the item is read after the port was written, not
  // before.
  EXPECT_EQ(item["network_ports"].size(), 4u) << item.dump();
  EXPECT_EQ(item["net_link_pattern"], "Ethernet");
  EXPECT_EQ(item["zero_based_link"], false);

  // What waits for the reply: the records and the lock the request took.
  const auto pending_vi = vi(rpc_id);
  ASSERT_TRUE(pending_vi);
  EXPECT_EQ(pending_vi->method, "vms-add-nic");
  EXPECT_EQ(pending_vi->vm_id, vm);
  // The IP guard and rate limit are kept here because the agent's reply below names just the port,
  // and the client's answer still has to contain them. The guard was sent as true and is kept as
  // the number 1.
  EXPECT_EQ(pending_vi->params,
            (json{{"id", vm}, {"ip_guard", 1}, {"port_id", std::stoi(port)}, {"ratelimit_mbits", 100}}));
  EXPECT_EQ(pending_vi->pool_guid, "6600");
  EXPECT_EQ(pending_vi->pool_name, "z66");
  const auto pending_job = job(rpc_id);
  ASSERT_TRUE(pending_job);
  EXPECT_EQ(pending_job->method, "vms-add-nic");
  EXPECT_EQ(pending_job->reply_to, client().queue());
  // Records that this request took the VM's lock itself, which is what entitles its completion to
  // release it. A VM that was already locked leaves this false.
  EXPECT_TRUE(pending_job->vm_locked);
  EXPECT_EQ(locked(vm), "true");
  EXPECT_TRUE(no_client_reply(rpc_id));

  // The agent's reply: the client gets it with the IP guard and rate limit asked for, and the VM's
  // cached configuration check goes with the change.
  cache_check(vm);
  storage_agent_answers(rpc_id, "vms-add-nic", {{"result", {{"code", 1}, {"data", {{"port_id", std::stoi(port)}}}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The agent sent just the port id in its data; the other two values are merged in from the
  // pending record.
  EXPECT_EQ(answers[0], (json{{"id", rpc_id},
                              {"jsonrpc", "2.0"},
                              {"method", "vms-add-nic"},
                              {"result",
                               {{"code", 1},
                                {"data", {{"ip_guard", 1}, {"port_id", std::stoi(port)}, {"ratelimit_mbits", 100}}}}}}));
  // 3 means the agent's reply was processed, not that it succeeded: the tests on a refused removal
  // expect the same value.
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  EXPECT_EQ(locked(vm), "false");
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));
  EXPECT_EQ(ports_of(vm), "4 4");
  EXPECT_FALSE(check_cached(vm));
}

// The agent that refuses an added port never put it on the VM: the refusal takes the port and its
// address back with the outcome, and the VM is released.
TEST_F(VmNic, AnAddedPortTheAgentRefusesIsTakenBack) {
  const std::int32_t vm = make_vm({.os_profile = kWindows, .slots = {1, 2, 4}});
  const std::string before = ports_of(vm);
  auto called = add_nic({{"id", vm}, {"network_id", kBridged}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // The fourth port and its address are already committed while the agent is still to answer. The
  // later return to "3 3" is thus a deletion and not a transaction that never went through.
  EXPECT_EQ(ports_of(vm), "4 4");
  const json refused = {{"error", {{"code", -7}, {"message", "busy"}}}};
  storage_agent_answers(called.rpc_id, "vms-add-nic", refused);
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The agent's code and text reach the client unchanged, with nothing but the envelope members
  // added.
  json expected = refused;
  expected["id"] = called.rpc_id;
  expected["jsonrpc"] = "2.0";
  expected["method"] = "vms-add-nic";
  EXPECT_EQ(answers[0], expected);
  EXPECT_EQ(ports_of(vm), before);
  EXPECT_EQ(strays(), "0 0");
  EXPECT_EQ(locked(vm), "false");
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(vi(called.rpc_id));
}

// Each case breaks one rule and leaves the rest in order, so the exact code and text show which
// check answered. Afterwards the VM's ports, its lock and the pending records must look as if the
// request had never come.
TEST_F(VmNic, AddRefusalsWriteNothing) {
  const struct Case {
    const char* name;
    Vm vm;
    json params;  // "id" is the VM's
    std::string error;
    // User 999 isn't in the database, so the VM isn't found for it and the answer is -3520. User
    // 661 does find the VM through its role, but holds grants for vDC 42 only, and gets -403. The
    // first answer doesn't reveal that the VM exists.
    Caller who = {};
  } cases[] = {
      {"no such VM", {}, {{"id", 65999}, {"network_id", kBridged}}, "-3520 No VM with ID==65999 in users scope"},
      {"outside the caller's vDCs", {}, {{"network_id", kBridged}}, "-3520 No VM with ID=={vm} in users scope",
       {.grants = vdc_grants(42), .uid = 999}},
      {"its vDC not granted", {}, {{"network_id", kBridged}}, "-403 Access denied",
       {.grants = vdc_grants(42), .uid = kScopedUser}},
      {"running", {.observed = 3}, {{"network_id", kBridged}}, "-3526 vm id=={vm} must be stopped in order to add nic"},
      {"five ports", {.slots = {1, 2, 3, 4, 5}}, {{"network_id", kBridged}}, "-3530 There are no free network_port slots"},
      {"slot 6", {}, {{"network_id", kBridged}, {"slot", 6}}, "-3542 a network_port slot 6 is out of range 1..5"},
      {"slot 0", {}, {{"network_id", kBridged}, {"slot", 0}}, "-3543 a network_port slot 0 is out of range 1..5"},
      {"slot taken", {.slots = {1, 2, 4}}, {{"network_id", kBridged}, {"slot", 4}}, "-3545 Slot 4 occupied already"},
      {"another vDC's network", {}, {{"network_id", kForeign}}, "-3562 Network id==664 isn't assigned to vdc id==41"},
      {"IP guard off on a bridged network", {}, {{"network_id", kBridged}, {"ip_guard", 0}},
       "-3563 Disabling ip_guard available on Isolated networks only"},
      {"rate limit 100000", {}, {{"network_id", kBridged}, {"ratelimit_mbits", 100000}},
       "-3508 nic has bad ratelimit_mbits value"},
      {"rate limit -1", {}, {{"network_id", kBridged}, {"ratelimit_mbits", -1}}, "-3508 nic has bad ratelimit_mbits value"},
      {"not an address", {}, {{"network_id", kBridged}, {"address", "10.0.0.300"}}, "-3565 Bad address param"},
      {"an address of another network", {}, {{"network_id", kBridged}, {"address", "10.66.2.10"}},
       "-3549 Failed to add nic: User-defined address 10.66.2.10 is absent at IP-pool of network 661"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    json params = c.params;
    // The case that brings its own id asks for a VM that doesn't exist; the VM made above is then
    // just the one that must stay untouched.
    if (!params.contains("id")) params["id"] = vm;
    // Taken for each case, because the number of ports differs: "1 1" by default, "5 5" when every
    // slot is in use.
    const std::string before = ports_of(vm);
    const auto called = add_nic(params, c.who);
    EXPECT_EQ(error_text(called), with_vm(c.error, vm));
    EXPECT_EQ(ports_of(vm), before);
    EXPECT_EQ(strays(), "0 0");
    EXPECT_EQ(locked(vm), "false");
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// The vDC's address limit counts every address its VMs hold on the network, and is checked again
// under the network's pool lock by the transaction that takes the address.
TEST_F(VmNic, TheAddressLimitOfTheVdcIsKept) {
  // The port make_vm gives each VM is on another network, so it doesn't count towards this limit.
  // The first addition therefore brings the use to exactly 1, the figure the refusal below
  // reports.
  const std::int32_t vm = make_vm();
  ASSERT_TRUE(add_nic({{"id", vm}, {"network_id", kLimited}}).result);
  const std::int32_t other = make_vm();
  const auto refused = add_nic({{"id", other}, {"network_id", kLimited}});
  EXPECT_EQ(error_text(refused),
            "-3550 address limit of network_id == 663 at vdc_id == 41 has been reached (limit == 1; used == 1)");
  EXPECT_EQ(ports_of(other), "1 1");
  EXPECT_EQ(locked(other), "false");
  // IP guard off is for isolated networks.
  EXPECT_TRUE(add_nic({{"id", other}, {"network_id", kIsolated}, {"ip_guard", "0"}}).result);
}

// Two additions on a network whose limit leaves room for one: both pass the early check while the
// network's pool lock is held from outside, then wait on it inside their transactions; once it
// is released, one takes the address and the other is refused, its port never written.
TEST_F(VmNic, TwoAdditionsCannotBothPassAnAddressLimitOfOne) {
  const std::int32_t first = make_vm();
  const std::int32_t second = make_vm();
  // A connection of its own, because the advisory lock belongs to the transaction opened on it and
  // lasts until that transaction commits. While it is held, neither addition can take an address.
  pqxx::connection holder(db_url());
  pqxx::work lock_tx(holder);
  lock_tx.exec(fmt::format("SELECT pg_advisory_xact_lock({}, {})", kIpPoolLockClass, kRaced));

  asio::io_context io;
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "vmnic-race");
  Frame a("vms-add-nic", json{{"id", first}, {"network_id", kRaced}}, {}, tasks);
  Frame b("vms-add-nic", json{{"id", second}, {"network_id", kRaced}}, {}, tasks);
  // Both results start out as errors. If neither coroutine got to run, both would still be errors
  // and the "exactly one succeeded" check would fail instead of passing on leftovers.
  ndd::frame::MethodResult ra = ndd::unexpected(ndd::error::DispatcherError::InternalError("not run"));
  ndd::frame::MethodResult rb = ra;
  // Runs in a thread of its own because the main thread is busy in io.run(). It waits until two
  // sessions are queued for the lock, so both requests are past the early check when it opens.
  // After 2000 polls, some 20 seconds of sleep, it releases the lock anyway, so a failure can't
  // hang the test.
  std::thread release([&] {
    pqxx::connection watcher(db_url());
    for (int i = 0; i < 2000; ++i) {
      // Created anew for every poll, since a libpqxx connection takes one transaction object at a
      // time and the previous one has to be gone first.
      pqxx::nontransaction q(watcher);
      // A two-key advisory lock shows its first key as classid and its second as objid. pg_locks
      // lists the whole server, hence the filter on the current database: a test run next door
      // could use the same keys.
      if (q.exec(fmt::format("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = {} "
                             "AND objid = {} AND database = (SELECT oid FROM pg_database WHERE datname = "
                             "current_database())",
                             kIpPoolLockClass, kRaced))[0][0]
              .as<int>() >= 2)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Releases the lock from this thread. That works without further locking because the main
    // thread doesn't touch this transaction between starting the thread and joining it.
    lock_tx.commit();
  });
  // Does by hand what the call helpers do otherwise, as a coroutine, so that two requests can be
  // in flight on one io_context. A decoding error comes back as an ordinary result.
  const auto run = [](Frame& f) -> asio::awaitable<ndd::frame::MethodResult> {
    auto p = ndd::params::parse_params<vmm::VmsAddNicParams>(f.request);
    if (!p) co_return ndd::unexpected(p.error());
    co_return co_await ndd::frame::run_settled(f.ctx(), vmm::vms_add_nic(f.ctx(), std::move(*p)));
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto one = [&]() -> asio::awaitable<void> { ra = co_await run(a); };
        auto two = [&]() -> asio::awaitable<void> { rb = co_await run(b); };
        // Starts both and waits for both. The && operator cancels the other side only when one
        // throws; a refusal is a returned value, so the loser can't abort the winner. Both run on
        // one thread and take turns where they suspend, so writing the two results needs no lock.
        co_await (one() && two());
        // Gives the background tasks of both requests up to ten seconds to finish, so none of them
        // is still under way when the results are checked.
        co_await tasks->join(std::chrono::seconds(10));
      },
      asio::detached);
  io.run();
  release.join();
  // One value and one error, in either order: which request gets the lock first isn't fixed, so
  // the checks below work out the loser from the results.
  ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(code_of(refused.error()), -3550);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.vale_port WHERE network_id = {}", kRaced)), "1");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.ippool_port_allocations WHERE network = {}", kRaced)), "1");
  // If the first request won, the second VM is checked, and the other way round. The winner isn't
  // looked at, as its command is still waiting for an agent's answer.
  EXPECT_EQ(locked(ra ? second : first), "false");
}

// A failure after the port was committed takes the port back with its address, leaves no pending
// records, and releases the VM's lock only when this request took it.
TEST_F(VmNic, AFailedRelayTakesThePortBackAndReleasesOnlyItsOwnLock) {
  // Both failures come after the port row was committed, so a database rollback can't undo it and
  // the method has to delete the port itself. Each failure is run with the VM free and with it
  // locked beforehand.
  const struct Case {
    const char* name;
    Vm vm;
    std::string error;
  } cases[] = {
      // The publish's own error (its text is masked for the client).
      {"no agent on the pool's node", {.pool = 6700}, "-32603"},
      {"the same, the VM locked by another operation", {.pool = 6700, .locked = true}, "-32603"},
      {"no node serves the pool", {.pool = 6800}, "-3547 Can't get pool map"},
      {"the same, the VM locked by another operation", {.pool = 6800, .locked = true}, "-3547 Can't get pool map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    const auto called = add_nic({{"id", vm}, {"network_id", kBridged}});
    // Compared by prefix, because the -32603 cases give just the code. For the pool map cases the
    // expected text covers the whole start of the message.
    EXPECT_EQ(error_text(called).substr(0, c.error.size()), c.error);
    EXPECT_EQ(ports_of(vm), "1 1");
    EXPECT_EQ(strays(), "0 0");
    // A VM that was locked before the request must still be locked after it. Releasing it here
    // would let a third request in while the real holder is at work.
    EXPECT_EQ(locked(vm), c.vm.locked ? "true" : "false");
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// Needs neither the fixture nor a database, as it stops at the decoder. The accepted cases show
// how loose it is: positional arrays, numbers as text, and a guard given as a bool, number or
// padded text, where an empty text counts as not given.
TEST(VmNicParams, AddNicDecodesAndValidatesItsParams) {
  const struct Case {
    const char* name;
    json params;
    std::string outcome;  // "ok <vm> <network> <ip_guard or ->": decoded; else the error's message
  } cases[] = {
      {"array of two", json::array({17, 3}), "ok 17 3 -"},
      {"network id as text", {{"id", 17}, {"network_id", "12"}}, "ok 17 12 -"},
      {"IP guard true", {{"id", 17}, {"network_id", 3}, {"ip_guard", true}}, "ok 17 3 1"},
      {"IP guard \" 0 \"", {{"id", 17}, {"network_id", 3}, {"ip_guard", " 0 "}}, "ok 17 3 0"},
      {"IP guard empty", {{"id", 17}, {"network_id", 3}, {"ip_guard", ""}}, "ok 17 3 -"},
      {"array of one", json::array({17}), "invalid length 1, expected struct Params with 10 elements"},
      {"array of eleven", json::array({1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, 1}),
       "invalid length 11, expected fewer elements in array"},
      {"network id 12.5", {{"id", 17}, {"network_id", 12.5}},
       "invalid type: floating point `12.5`, expected an integer or a numeric string"},
      {"IP guard 1.5", {{"id", 17}, {"network_id", 3}, {"ip_guard", 1.5}}, "expected i32-compatible number"},
      {"IP guard []", {{"id", 17}, {"network_id", 3}, {"ip_guard", json::array()}}, "expected bool, number or string"},
      {"skip_v4 null", {{"id", 17}, {"network_id", 3}, {"skip_v4", nullptr}}, "invalid type: null, expected a boolean"},
      {"address_v6 a text", {{"id", 17}, {"network_id", 3}, {"address_v6", "::1"}},
       "invalid type: string \"::1\", expected a sequence"},
      {"no network", {{"id", 17}}, "missing field `network_id`"},
      {"both below 1", {{"id", 0}, {"network_id", -1}},
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "network_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(-1)}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ndd::jsonrpc::JsonRpcRequest::create("vms-add-nic", c.params);
    const auto p = ndd::params::parse_params<vmm::VmsAddNicParams>(request);
    // The guard is printed as "-" when absent, which keeps "not given" apart from an explicit 0.
    // Errors are compared by the text the client would see; when two fields are out of range, both
    // are reported, one per line.
    const std::string got = p ? fmt::format("ok {} {} {}", p->vm_id, p->network_id,
                                            p->ip_guard ? std::to_string(*p->ip_guard) : std::string("-"))
                              : message(p.error());
    EXPECT_EQ(got, c.outcome);
  }
}

// ---- vm-remove-nic ----------------------------------------------------------------------------

TEST_F(VmNic, APortIsRemovedOnlyOnceTheStorageAgentConfirmsIt) {
  const std::int32_t vm = make_vm({.slots = {1, 2}});
  // Slot 5 in the database is client slot 1, so the port that must remain in the command is the
  // one in client slot 2.
  const std::string removed =
      scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 5", vm));
  const std::int32_t port = std::stoi(removed);
  auto called = remove_nic({{"vm_id", vm}, {"port_id", port}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;

  // The command: the VM without the port; the port and its address stay until the agent answers.
  const auto sent = storage_commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "storage-queue-66");
  const json& body = sent[0].json;
  EXPECT_EQ(body.size(), 3u) << body.dump();
  EXPECT_EQ(body["method"], "vm-remove-nic");
  ASSERT_EQ(body["params"]["network_ports"].size(), 1u);
  EXPECT_NE(body["params"]["network_ports"][0]["port_id"], port);
  EXPECT_EQ(body["params"]["net_link_pattern"], "eth");
  EXPECT_EQ(body["params"]["zero_based_link"], true);
  // The command above lists one port while the database still holds two. Deleting early would lose
  // the port if the agent refused or never answered.
  EXPECT_EQ(ports_of(vm), "2 2");
  EXPECT_EQ(locked(vm), "true");
  const auto pending_vi = vi(rpc_id);
  ASSERT_TRUE(pending_vi);
  EXPECT_EQ(pending_vi->params, (json{{"id", vm}, {"port_id", port}}));
  EXPECT_TRUE(job(rpc_id) && job(rpc_id)->vm_locked);

  storage_agent_answers(rpc_id, "vm-remove-nic", {{"result", {{"code", 1}}}});
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vm-remove-nic"}, {"result", {{"code", 1}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  // The assignment and its address went with the confirmation. The next two checks make sure the
  // port row itself is gone too and that nothing was left without an owner.
  EXPECT_EQ(ports_of(vm), "1 1");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.vale_port WHERE id = {}", port)), "0");
  EXPECT_EQ(strays(), "0 0");
  EXPECT_EQ(locked(vm), "false");
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));
}

// Two ways a removal can end with the rows still there. When the agent refuses, nothing changed on
// the VM, so its cached check stays valid. When the agent succeeds but a snapshot needs the port,
// the rows stay with on_hold set, and the cached check goes because the VM did change.
TEST_F(VmNic, AnAgentsRefusalOrAHeldPortKeepsThePortRows) {
  const struct Case {
    const char* name;
    json reply;
    bool held;                // a snapshot's configuration refers to the port
    const char* ports_after;  // the VM's assignments and addresses
    const char* on_hold;      // the port's on_hold
    bool check_kept;          // the VM's cached configuration check outcome
  } cases[] = {
      {"the agent refuses", {{"error", {{"code", -7}, {"message", "busy"}}}}, false, "2 2", "false", true},
      {"a snapshot holds the port", {{"result", {{"code", 1}}}}, true, "2 2", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm({.slots = {1, 2}});
    const std::int32_t port = std::stoi(
        scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 6", vm)));
    // Has to be in place before the agent's confirmation is delivered, since that is when the port
    // would otherwise be deleted.
    if (c.held)
      exec(fmt::format("INSERT INTO vm.snap_cfg_holder (guid, vm_id, port_id, cpus, ram) VALUES (1, {}, {}, 2, 1)", vm,
                       port));
    auto called = remove_nic({{"vm_id", vm}, {"port_id", port}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    cache_check(vm);
    storage_agent_answers(called.rpc_id, "vm-remove-nic", c.reply);
    EXPECT_EQ(check_cached(vm), c.check_kept);
    const auto answers = client_replies(called.rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    // The client sees the agent's reply as it came. A port kept for a snapshot isn't mentioned:
    // the answer is the same as for one that was deleted.
    json expected = c.reply;
    expected["id"] = called.rpc_id;
    expected["jsonrpc"] = "2.0";
    expected["method"] = "vm-remove-nic";
    EXPECT_EQ(answers[0], expected);
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "3");
    EXPECT_EQ(ports_of(vm), c.ports_after);
    EXPECT_EQ(scalar(fmt::format("SELECT on_hold::text FROM network.vale_port WHERE id = {}", port)), c.on_hold);
    EXPECT_EQ(locked(vm), "false");
  }
}

// A removal the agent never answered keeps the port: the time-out finishes the request and
// releases only a lock the request took.
TEST_F(VmNic, AnUnansweredRemovalKeepsThePortAndItsTimeOutReleasesOnlyItsOwnLock) {
  // The time-out code gets its database through a function and its records through the stores.
  // Both are the suite's own here, so it works on the pending records that the removal below
  // leaves behind.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
      .stores = stores(),
  };
  for (const bool held_before : {false, true}) {
    SCOPED_TRACE(held_before ? "locked by another operation" : "unlocked");
    const std::int32_t vm = make_vm({.locked = held_before, .slots = {1, 2}});
    const std::int32_t port = std::stoi(
        scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 5", vm)));
    const auto called = remove_nic({{"vm_id", vm}, {"port_id", port}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // Built by hand from the request's id, so the test needn't wait for a real time limit to pass.
    // The id is dereferenced unchecked, which relies on the call helper giving UUIDs as request
    // ids.
    ndd::db::entities::api_request::UnrepliedRequest row{.id = *ndd::core::Uuid::parse(called.rpc_id),
                                                         .method = "vm-remove-nic",
                                                         .params = std::nullopt,
                                                         .sync_req = false,
                                                         .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                             ndd::background::FinalizeReason::AgentTimeout));
    // Any outcome will do here; the point is that the journal row is closed.
    EXPECT_NE(journal(called.rpc_id, "process_result"), "");
    EXPECT_EQ(ports_of(vm), "2 2");
    // The time-out goes by what the job recorded. With the VM free beforehand the request took the
    // lock, so it is released; with the VM already locked the job claims nothing and the lock
    // stays.
    EXPECT_EQ(locked(vm), held_before ? "true" : "false");
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// The first cases are refused by a check, the last four fail after it, at the pool map or the
// publish. In contrast to an addition there is no port to take back: the row was never touched, so
// the lock is all that may need undoing.
TEST_F(VmNic, RemoveRefusalsLeaveThePortAndOnlyTheirOwnLockIsReleased) {
  const struct Case {
    const char* name;
    Vm vm;
    // Makes the request name the port of the VM created before the loop. The port exists, so the
    // refusal shows that the pair of VM and port is checked and not just the port.
    bool other_vms_port = false;
    std::string error;
    // Here user 999 comes with grants for the right vDC and still gets "no VM with that port": the
    // lookup by user id decides first, and grants can't make up for it.
    Caller who = {};
  } cases[] = {
      {"another VM's port", {}, true, "-3720 No VM ID=={vm} with port ID=={port} assigned"},
      {"outside the caller's vDCs", {}, false, "-3720 No VM ID=={vm} with port ID=={port} assigned",
       {.grants = vdc_grants(41), .uid = 999}},
      {"its vDC not granted", {}, false, "-403 Access denied", {.grants = vdc_grants(42), .uid = kScopedUser}},
      {"version 3", {.hw_version = "3"}, false, "-3723 v3 VM has no ability to remove nic"},
      {"no version", {.hw_version = "NULL"}, false, "-3723 v3 VM has no ability to remove nic"},
      {"running", {.observed = 3}, false, "-3724 vm id=={vm} must be stopped in order to remove nic"},
      {"stopped at 10", {.observed = 10}, false, "-3724 vm id=={vm} must be stopped in order to remove nic"},
      {"no node serves the pool", {.pool = 6800}, false, "-3749 Can't get pool map"},
      {"the same, the VM locked by another operation", {.pool = 6800, .locked = true}, false, "-3749 Can't get pool map"},
      {"no agent on the pool's node", {.pool = 6700}, false, "-32603"},
      {"the same, the VM locked by another operation", {.pool = 6700, .locked = true}, false, "-32603"},
  };
  const std::int32_t stranger = make_vm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    // Reads a single value without naming a slot, which works because every VM in this table, the
    // stranger included, has just its one default port.
    const std::int32_t port = std::stoi(scalar(fmt::format(
        "SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {}", c.other_vms_port ? stranger : vm)));
    const auto called = remove_nic({{"vm_id", vm}, {"port_id", port}}, c.who);
    std::string expected = with_vm(c.error, vm);
    // with_vm fills in the VM's id; the port's id is put in here, over the six characters of
    // "{port}". Cases without that marker pass through unchanged.
    if (const auto at = expected.find("{port}"); at != std::string::npos) expected.replace(at, 6, std::to_string(port));
    EXPECT_EQ(error_text(called).substr(0, expected.size()), expected);
    EXPECT_EQ(ports_of(vm), "1 1");
    EXPECT_EQ(locked(vm), c.vm.locked ? "true" : "false");
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

// Stricter than the addition's decoder: an array needs exactly two elements, and a number written
// as text is refused instead of converted.
TEST(VmNicParams, RemoveNicDecodesAndValidatesItsParams) {
  const struct Case {
    const char* name;
    json params;
    std::string outcome;
  } cases[] = {
      {"array of two", json::array({17, 42}), "ok 17 42"},
      {"array of one", json::array({17}), "invalid length 1, expected struct Params with 2 elements"},
      {"array of three", json::array({17, 42, 1}), "invalid length 3, expected fewer elements in array"},
      {"a text", {{"vm_id", "17"}, {"port_id", 42}}, "invalid type: string \"17\", expected i32"},
      {"both below 1", {{"vm_id", 0}, {"port_id", -4}},
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "port_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(-4)}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ndd::jsonrpc::JsonRpcRequest::create("vm-remove-nic", c.params);
    const auto p = ndd::params::parse_params<vmm::VmRemoveNicParams>(request);
    const std::string got =
        p ? fmt::format("ok {} {}", p->vm_id, p->port_id) : message(p.error());
    EXPECT_EQ(got, c.outcome);
  }
}

// ---- vm-ratelimit-nic -------------------------------------------------------------------------

TEST_F(VmNic, ARunningVmsLimitIsRelayedToItsNodeAndAStoppedOnesIsAnsweredAtOnce) {
  // Stopped: written, unlocked, answered, nothing sent.
  const std::int32_t stopped = make_vm();
  const std::int32_t stopped_port = std::stoi(
      scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {}", stopped)));
  // A limit of 0 is a value of its own and is stored as 0. Null, sent further down, clears the
  // column to NULL instead.
  auto at_once = ratelimit_nic({{"vm_id", stopped}, {"port_id", stopped_port}, {"ratelimit_mbits", 0}});
  ASSERT_TRUE(at_once.result) << at_once.result.error().to_string();
  EXPECT_FALSE(at_once.result->relayed());
  // Moves the data out of the result, so this has to stay the last use of it; the checks that
  // follow need the request id only.
  EXPECT_EQ(std::move(*at_once.result).data(), (json{{"message", "Ratelimit has been set"}}));
  EXPECT_EQ(scalar(fmt::format("SELECT ratelimit_mbits FROM network.vale_port WHERE id = {}", stopped_port)), "0");
  EXPECT_EQ(locked(stopped), "false");
  EXPECT_FALSE(vi(at_once.rpc_id));
  EXPECT_TRUE(commands(*vm_agent, at_once.rpc_id).empty());

  // Running and bound to its node: null clears the limit; the node's agent gets the port's slot.
  const std::int32_t vm = make_vm({.observed = 3, .wanted = 3, .rhost = "66", .slots = {2}});
  const std::int32_t port =
      std::stoi(scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {}", vm)));
  // Sets a limit first. A seeded port has none, so without this the NULL expected below would
  // prove nothing.
  exec(fmt::format("UPDATE network.vale_port SET ratelimit_mbits = 50 WHERE id = {}", port));
  // Opened right before the call, so the one matching line must come from it. The line has to
  // spell a cleared limit as null and not leave it out.
  ScopedCapture logs(Level::Debug);
  auto called = ratelimit_nic({{"vm_id", vm}, {"port_id", port}, {"ratelimit_mbits", nullptr}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  EXPECT_EQ(logs.with_message(fmt::format("vm-ratelimit-nic: uid=1, vm_id={}, port_id={}, ratelimit_mbits=null", vm,
                                          port))
                .size(),
            1u);
  EXPECT_EQ(scalar(fmt::format("SELECT coalesce(ratelimit_mbits::text, 'NULL') FROM network.vale_port WHERE id = {}",
                               port)),
            "NULL");
  const auto sent = commands(*vm_agent, called.rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routing_key, "node_66");
  // A copy, because the item is taken out once its own checks are done, and the rest can then be
  // compared as a whole. The slot is the stored number here, 6, whereas the addition's command
  // describes its port with the client's number.
  json params = sent[0].json["params"];
  EXPECT_FALSE(params["item"].contains("pool")) << params["item"].dump();
  EXPECT_FALSE(params["item"].contains("pool_name"));
  params.erase("item");
  EXPECT_EQ(params, (json{{"node_id", 66}, {"port_id", port}, {"ratelimit_mbits", nullptr}, {"slot", 6}, {"vm_id", vm}}));
  EXPECT_EQ(sent[0].json["method"], "vm-ratelimit-nic");
  const auto pending_vi = vi(called.rpc_id);
  ASSERT_TRUE(pending_vi);
  EXPECT_EQ(pending_vi->params, (json{{"port_id", port}, {"ratelimit_mbits", nullptr}, {"vm_id", vm}}));
  EXPECT_EQ(locked(vm), "true");

  vm_agent_answers(called.rpc_id, {{"result", {{"code", 1}}}});
  EXPECT_EQ(client_replies(called.rpc_id).size(), 1u);
  EXPECT_EQ(locked(vm), "false");
  EXPECT_FALSE(job(called.rpc_id));
}

// The limit is written before the command: a command that cannot go out keeps it, releases the
// VM and leaves no pending records.
TEST_F(VmNic, ARatelimitThatCannotGoOutKeepsItsLimitAndReleasesTheVm) {
  // The pool is the working one; it is the host, 67, that has no agent. The command for a running
  // VM therefore can't be published, though nothing is wrong with its storage.
  const std::int32_t vm = make_vm({.observed = 3, .wanted = 3, .rhost = "67"});
  const std::int32_t port =
      std::stoi(scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {}", vm)));
  const auto called = ratelimit_nic({{"vm_id", vm}, {"port_id", port}, {"ratelimit_mbits", 25}});
  EXPECT_EQ(error_text(called).substr(0, 6), "-32603");
  // Unlike an added port, the new limit isn't taken back when the publish fails, so the client
  // gets an error while the database holds 25.
  EXPECT_EQ(scalar(fmt::format("SELECT ratelimit_mbits FROM network.vale_port WHERE id = {}", port)), "25");
  EXPECT_EQ(locked(vm), "false");
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(vi(called.rpc_id));
}

// A VM another operation holds locked is processed all the same; the job does not claim that
// lock, so the request's time-out leaves it alone.
TEST_F(VmNic, APortChangeOfALockedVmLeavesTheLockToItsHolder) {
  // Both requests below are in flight on the same VM at once. The existing lock holds up neither
  // of them, which sets them apart from the rate limit method, where a locked VM is refused with
  // -7228.
  const std::int32_t vm = make_vm({.locked = true, .slots = {1, 2}});
  const auto added = add_nic({{"id", vm}, {"network_id", kBridged}});
  ASSERT_TRUE(added.result) << added.result.error().to_string();
  ASSERT_TRUE(job(added.rpc_id));
  // False although the VM is locked, because the job records who took the lock and not whether
  // there is one. Everything that finishes a request later relies on this flag.
  EXPECT_FALSE(job(added.rpc_id)->vm_locked);
  const std::int32_t port = std::stoi(
      scalar(fmt::format("SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {} AND slot = 5", vm)));
  const auto removed = remove_nic({{"vm_id", vm}, {"port_id", port}});
  ASSERT_TRUE(removed.result) << removed.result.error().to_string();
  ASSERT_TRUE(job(removed.rpc_id));
  EXPECT_FALSE(job(removed.rpc_id)->vm_locked);
  EXPECT_EQ(locked(vm), "true");
  // The agents' confirmations answer the clients and leave the holder's lock in place.
  storage_agent_answers(added.rpc_id, "vms-add-nic", {{"result", {{"code", 1}, {"data", {{"port_id", port}}}}}});
  // Two replies for one VM, told apart by request id alone. Each answers its own client, and
  // neither may release the lock.
  storage_agent_answers(removed.rpc_id, "vm-remove-nic", {{"result", {{"code", 1}}}});
  EXPECT_EQ(client_replies(added.rpc_id).size(), 1u);
  EXPECT_EQ(client_replies(removed.rpc_id).size(), 1u);
  EXPECT_EQ(locked(vm), "true");
}

TEST_F(VmNic, RatelimitRefusals) {
  const struct Case {
    const char* name;
    Vm vm;
    // A discarded JSON value stands for "leave the member out", since null is already taken: null
    // is a valid limit that clears the old one, while a missing member is refused.
    json limit;  // the "ratelimit_mbits" member; a discarded value: left out
    std::string error;
    bool other_vms_port = false;
    Caller who = {};
  } cases[] = {
      {"no limit", {}, json::value_t::discarded, "-32602 missing field `ratelimit_mbits`"},
      {"a negative limit", {}, -1, "-32602 ratelimit_mbits must be >= 0"},
      {"another VM's port", {}, 5, "-7220 No VM with ID=={vm} in users scope", true},
      {"its vDC not granted", {}, 5, "-403 Access denied", false, {.grants = vdc_grants(42), .uid = kScopedUser}},
      {"version 3", {.hw_version = "3"}, 5, "-7223 VM with hardware version == 3 can't be managed via v4 method"},
      {"locked", {.locked = true}, 5, "-7228 VM is locked"},
  };
  const std::int32_t stranger = make_vm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(c.vm);
    const std::int32_t port = std::stoi(scalar(fmt::format(
        "SELECT port_id FROM vm.vale_port_assignment WHERE machine_id = {}", c.other_vms_port ? stranger : vm)));
    json params = {{"vm_id", vm}, {"port_id", port}};
    // Without this check the discarded marker itself would end up in the request, and the case for
    // a missing member would test something else.
    if (!c.limit.is_discarded()) params["ratelimit_mbits"] = c.limit;
    const auto called = ratelimit_nic(params, c.who);
    EXPECT_EQ(error_text(called), with_vm(c.error, vm));
    // Seeded ports have no limit, so NULL means the refused value was never written. In the case
    // with another VM's port this looks at the stranger's port, the one a faulty lookup would have
    // changed.
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(ratelimit_mbits::text, 'NULL') FROM network.vale_port WHERE id = {}",
                                 port)),
              "NULL");
    // The locked case has to end still locked, while the others must not have picked up a lock on
    // the way to their refusal.
    EXPECT_EQ(locked(vm), c.vm.locked ? "true" : "false");
    EXPECT_FALSE(vi(called.rpc_id));
  }
}

}  // namespace
}  // namespace vm_nic_test
