// edge-list-rules, and edge-start, edge-stop, edge-restart, edge-remove and edge-ratelimit end to end: the methods against a migrated database and the request
// stores, the edge VM's commands taken by a VM agent (node_3840) played on the real broker (node
// 3841 has none), the cluster manager played over ZeroMQ (pool z3840 runs on node 3840), and the
// agent's answer handed to the VM agents' reply area, which answers the client once. What each
// path leaves: the pending records of the request and of its relayed command, the VM's lock and
// admin status.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "methods/edge/edge_list_rules.hpp"
#include "methods/edge/edge_ratelimit.hpp"
#include "methods/edge/edge_remove.hpp"
#include "methods/edge/edge_restart.hpp"
#include "methods/edge/edge_start.hpp"
#include "methods/edge/edge_stop.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace edge_lifecycle_test {
namespace {

namespace me = ndd::methods::edge;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// Node 3840 carries the pool and the played agents, and the tests bind a VM to node 3841 when they
// need a send that fails. The vDC constant has the same number as that second node, but the two
// are unrelated: an rhost of "3841" means the node, a scope value of 3841 means the vDC.
constexpr std::int32_t kNode = 3840;
constexpr std::int32_t kVdc = 3841;
constexpr std::int32_t kOtherVdc = 3842;
constexpr std::int32_t kOwner = 38401;

// Borrowed from the stand and filled in by the suite's set-up, so it is null until then. Tests
// dereference it without checking.
nivaro_test::AgentSim* vm_agent = nullptr;
// The counters are raised before use, so the first VM is 38401, the first edge 1 and the first
// port 38421. They run on across the suite because its tests share one database, where a counter
// set back would insert ids that already exist. Ports start above 38411, the last one seeded.
std::int32_t last_vm = 38400;
std::int32_t last_edge = 0;
std::int32_t last_port = 38420;

struct Edge {
  // Without a value only the edge's row gets NULL; the VM's row still gets kVdc. That lets a test
  // tell a check on the edge's vDC from one on the VM's.
  std::optional<std::int32_t> vdc = kVdc;
  std::int32_t owner = kOwner;
  // Pasted into the INSERT as SQL text, so "NULL" is the keyword and "3841" a number. Unset,
  // commands follow the pool to node 3840; set, they go to the node named here.
  const char* rhost = "NULL";
  // The admin status in vm.machine. The row in vm.status_map is the same for each edge, whatever
  // is given here.
  std::int32_t status = 1;
  bool locked = false;
  std::int32_t vm = 0;  // 0: the next of the suite's
};
struct Made {
  std::string edge_id;
  std::int32_t vm = 0;
};

// The members of a JSON object, in the order it keeps them (by name).
std::vector<std::string> member_names(const json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Grants with a single scope. The tests pair attribute 1 with a vDC id and attribute 2 with an
// owner's user id, so scoped(1, kVdc) is a caller limited to vDC 3841 and scoped(2, kOwner) one
// limited to owner 38401.
ndd::auth::CallerGrants scoped(std::int32_t attr, std::int32_t value) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = attr, .value = value, .role_id = 38466});
  return g;
}
// By default an unrestricted caller with the edge feature on. A test names just the members it
// changes, so a refusal can be traced to that one difference.
struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
  bool edge_on = true;
};

class EdgeLifecycle : public nivaro_test::VmStand {
 protected:
  // googletest runs this once, before the first test of the suite. The stand, its seed and all
  // rows the tests add are therefore shared, and a test has to count by its own edge, VM or port
  // and never over a whole table.
  static void SetUpTestSuite() {
    // The handler given here is the storage area's, which is why tests that play the VM agent's
    // answer name the VM area in deliver(). In the seed, port 38410 sits on a named network and
    // port 38411 on one whose name is NULL; the rule listing tests need both kinds.
    vm_stand_up({.name = "edgelc",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {kNode},
                 .storage_nodes = {kNode},
                 .cluster = answer_always(R"({"response":[["zpool_z3840",true,"up",3840]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (3840, 'n3840', '10.38.40.1', 68719476736, 32), (3841, 'n3841', '10.38.41.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet) VALUES
                       (384000, 'z3840', 3840, '10.0.38.40', 1, 1, '10.9.38.40');
                   INSERT INTO management.vdc (id, name) VALUES (3841, 'v3841'), (3842, 'v3842');
                   INSERT INTO management.an_user (id, name, active) VALUES (38401, 'edge-owner', true);
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu) VALUES
                       (38410, 2, 'edge-net', '10.38.10.0/24', '10.38.10.1', 1500),
                       (38411, 2, NULL, '10.38.11.0/24', '10.38.11.1', 1500);
                   INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard) VALUES
                       (38410, 38410, '58:9c:fc:38:40:10', true, false), (38411, 38411, '58:9c:fc:38:40:11', true, false);
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, state,
                                              is_cluster_shared)
                       VALUES ('6b2c0a52-3b0e-4d7c-9a55-0f0e0d3840aa', 'edge-lc', 2, 2, 1, 3, 'active', true);
                 )",
                 .then = [] {
                   // The agent can be looked up only once the stand has started it, hence here and
                   // not before vm_stand_up.
                   vm_agent = vm_agent_of(kNode);
                   return std::string();
                 }});
  }

  // An edge and its stopped service VM on pool z3840.
  static Made make_edge(const Edge& e = {}) {
    // A given id is used as it stands and does not move the counter. The VM's id also serves as
    // its console port and, added to 384000000, as its dataset's guid: VM 38401 gets dataset
    // 384038401.
    const std::int32_t vm = e.vm != 0 ? e.vm : ++last_vm;
    // The counter is padded to twelve digits, so edge 1 ends in 000000000001 and the result keeps
    // the shape of a UUID in lower case. The refusal tests use the ending 999999999999 for an edge
    // that does not exist, far beyond what the counter reaches.
    const std::string edge_id = fmt::format("e3840000-0000-4000-8000-{:012}", ++last_edge);
    // Dataset first, then the machine that names it, then the rows that name the machine. The
    // edge's modified time has a fraction, .2 seconds, which the machine's has not: the
    // incarnation expected by the listing test, 17000000002, is that time in tenths of a second
    // (1700000000.2 times ten), so it can come only from the edge's row.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z3840/.vm/{0:09}', 384000, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, rhost, locked, created, modified)
          VALUES ({0}, {2}, 'edge{0}', {7}, 3, '6b2c0a52-3b0e-4d7c-9a55-0f0e0d3840aa', 4, 2147483648, 2, 384000, {1}, 0,
                  true, {3}, {8}, '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00');
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {0});
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, 1, 100, now());
      INSERT INTO network.an_edge (id, vm_id, owner, vdc_id, modified)
          VALUES ('{4}', {0}, {5}, {6}, '2023-11-14 22:13:20.2+00');
    )",
                     vm, 384000000 + vm, e.vdc.value_or(kVdc), e.rhost, edge_id, e.owner,
                     e.vdc ? std::to_string(*e.vdc) : std::string("NULL"), e.status, e.locked ? "true" : "false"));
    return {edge_id, vm};
  }

  static Called call(const std::string& method, std::optional<json> params, const Caller& who = {}) {
    // Each call gets its own frame, and the adjust hook sets the edge options for that call. The
    // flag is captured by value, so the hook does not depend on the caller object staying alive.
    nivaro_test::FrameSetup setup{.grants = who.grants,
                                  .caller = {.uid = who.uid},
                                  .adjust = [on = who.edge_on](ndd::services::Services& s) {
                                    s.cluster_options.edge = on;
                                    s.cluster_options.edges_vdc = kVdc;
                                  }};
    // The handlers take typed parameters, so each is wrapped in decoded<>, which turns the raw
    // JSON into its parameter type first. The -32602 refusals in the tests below concern that
    // input and not the edge.
    if (method == "edge-remove")
      return call_method(method, std::move(params), setup, decoded<me::EdgeRemoveParams>(&me::edge_remove));
    if (method == "edge-ratelimit")
      return call_method(method, std::move(params), setup, decoded<me::EdgeRatelimitParams>(&me::edge_ratelimit));
    if (method == "edge-list-rules")
      return call_method(method, std::move(params), setup, decoded<me::EdgeListRulesParams>(&me::edge_list_rules));
    if (method == "edge-restart")
      return call_method(method, std::move(params), setup, decoded<me::EdgeRestartParams>(&me::edge_restart));
    if (method == "edge-start")
      return call_method(method, std::move(params), setup, decoded<me::EdgeStartParams>(&me::edge_start));
    // The fallback: a name matched by no branch above runs edge_stop under that name. A method
    // added to these tests needs its own branch before this line.
    return call_method(method, std::move(params), setup, decoded<me::EdgeStopParams>(&me::edge_stop));
  }

  // Joins code and message so that one comparison checks both, as in "-403 Access denied". A call
  // that went through gives "succeeded", which matches no expected refusal and reads clearly in
  // the failure output.
  static std::string error_text(const Called& called) {
    if (called.result) return "succeeded";
    return fmt::format("{} {}", code_of(called.result.error()), message_of(called.result.error()));
  }

  // A port of the VM on network 38410 at stored slot `slot`, limited to `mbits` (0: none).
  static std::int32_t add_port(std::int32_t vm, std::int32_t slot, std::int32_t mbits = 0) {
    // The last two bytes of the MAC come from the port id, which keeps them distinct: port 38421
    // is 0x9615 and ends in 96:15. A limit of 0 is stored as NULL, so a stored limit of zero
    // cannot be made with this helper.
    const std::int32_t port = ++last_port;
    exec(fmt::format(R"(
      INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard, mac_guard, ratelimit_mbits)
          VALUES ({0}, 38410, '58:9c:fc:38:{2:02x}:{3:02x}', true, false, {4});
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({1}, {0}, {5});
    )",
                     port, vm, (port >> 8) & 0xff, port & 0xff, mbits == 0 ? std::string("NULL") : std::to_string(mbits),
                     slot));
    return port;
  }
  static std::string limit_of(std::int32_t port) {
    // A NULL limit reads as "none", so a removed limit compares as plain text just like a numeric
    // one.
    return scalar(fmt::format("SELECT coalesce(ratelimit_mbits::text, 'none') FROM network.vale_port WHERE id = {}", port));
  }

  // "<admin status> <locked>" of the VM.
  static std::string vm_state(std::int32_t vm) {
    // A NULL lock counts as false. PostgreSQL writes the boolean out in full when it is joined to
    // text, which gives strings such as "9 true".
    return scalar(fmt::format("SELECT status || ' ' || coalesce(locked, false) FROM vm.machine WHERE id = {}", vm));
  }
  static std::string edges_of(const Made& edge) {
    return scalar(fmt::format("SELECT count(*) FROM network.an_edge WHERE id = '{}'", edge.edge_id));
  }

  // "<VM agent records> <jobs>" that name the VM, whatever their ids.
  static std::string records_of_vm(std::int32_t vm) {
    // Counting by VM also finds records stored under a relay id the test never learned, as when a
    // send failed and no line reported it. A relayed request gives "1 2": one VM agent record, and
    // the jobs of the parent and of the relayed command.
    auto counted = nivaro_test::run(services().sqlite.with_connection(
        [vm](SQLite::Database& db) -> ndd::Result<std::string, ndd::db::DbError> {
          SQLite::Statement q(db, "SELECT (SELECT count(*) FROM vireq_store WHERE vm_id = ?1) || ' ' || "
                                  "(SELECT count(*) FROM job_store WHERE vm_id = ?1)");
          // Both subqueries use ?1, so one bind serves them. The outer SELECT has no FROM and
          // yields exactly one row, so the result of the step needs no check.
          q.bind(1, vm);
          q.executeStep();
          return q.getColumn(0).getString();
        }));
    EXPECT_TRUE(counted) << counted.error().text();
    // A failed query has already failed the test above; "failed" equals no expected count, so the
    // caller's comparison fails as well.
    return counted ? *counted : std::string("failed");
  }

  // The relay rpc id of the request's command, from the line that reports it relayed.
  static std::string relay_rpc_id(const ScopedCapture& capture, const std::string& rpc_id) {
    // Works only if the capture was opened at Debug level before the call. A line must hold both
    // the request's own id and a relay id; the "uid=..., edge_id=..." line that each method also
    // logs has neither and is passed over.
    for (const auto& e : capture.events()) {
      const auto at = e.message.find("relay_rpc_id=");
      if (e.message.find("rpc_id=" + rpc_id) == std::string::npos || at == std::string::npos) continue;
      // "relay_rpc_id=" is 13 characters long and the id after it is a UUID of 36, so the text
      // that follows the id is cut off.
      return e.message.substr(at + 13, 36);
    }
    // Empty when no command was reported as relayed. Tests of a successful relay check for 36
    // characters before using the id; the failed send test expects this empty result.
    return {};
  }
};

// ---- edge-list-rules ------------------------------------------------------------------------------

TEST_F(EdgeLifecycle, TheRulesAreListedByNumberTextWithTheirPortsNetworkAndTheIncarnation) {
  const Made edge = make_edge();
  const Made bare = make_edge();
  // Rule 300 names interface 99999, for which there is no port, and must be missing from the
  // listing. The three log values cover NULL, true and false, which are listed as null, 1 and 0.
  // The NAT host is stored with a /24 that the listing drops.
  exec(fmt::format(R"(
    INSERT INTO network.edge_filter_rules (edge_id, rule_number, rule_action, rule_direction, rule_ifname, rule_proto,
                                           rule_from_host, rule_from_port, rule_dst_host, rule_dst_port, rule_log)
        VALUES ('{0}', 200, 1, 1, 38410, 6, '10.38.10.0/24', 0, '0.0.0.0/0', 443, NULL),
               ('{0}', 100, 2, 2, 38410, 17, '10.38.10.7/32', 53, '10.0.0.0/8', 53, true),
               ('{0}', 1000, 1, 1, 38410, 6, '0.0.0.0/0', 0, '10.38.10.9/32', 22, false),
               ('{0}', 300, 1, 1, 99999, 6, '0.0.0.0/0', 0, '0.0.0.0/0', 80, true);
    INSERT INTO network.edge_nat_rules (edge_id, rule_number, rule_action, rule_ifname, rule_proto, rule_from_host,
                                        rule_dst_host, rule_dst_port, rule_nat_host, rule_nat_port)
        VALUES ('{0}', 100, 1, 38410, 6, '0.0.0.0/0', '10.38.10.1/32', 8080, '10.38.10.5/24', 80);
  )",
                   edge.edge_id));
  // The entry expected for rule 200. The entries for rules 100 and 1000 are copies with the
  // differing members replaced, so a member added to the listing has to be added here only.
  const json fw_rule = {{"rule_action", 1},       {"rule_direction", 1}, {"rule_dst_host", "0.0.0.0/0"},
                        {"rule_dst_port", 443},   {"rule_from_host", "10.38.10.0/24"}, {"rule_from_port", 0},
                        {"rule_ifname", 38410},   {"rule_log", nullptr}, {"rule_network_id", 38410},
                        {"rule_network_name", "edge-net"}, {"rule_proto", 6}};
  json logged = fw_rule;
  logged.update({{"rule_action", 2}, {"rule_direction", 2}, {"rule_dst_host", "10.0.0.0/8"}, {"rule_dst_port", 53},
                 {"rule_from_host", "10.38.10.7/32"}, {"rule_from_port", 53}, {"rule_log", 1}, {"rule_proto", 17}});
  json unlogged = fw_rule;
  unlogged.update({{"rule_dst_host", "10.38.10.9/32"}, {"rule_dst_port", 22}, {"rule_from_host", "0.0.0.0/0"},
                   {"rule_log", 0}});
  // The keys are the rule numbers as text, and nlohmann's json keeps an object's keys sorted as
  // text: 100, 1000, 200, although the rules were inserted as 200, 100, 1000.
  const json expected = {
      {"fw", {{"100", logged}, {"1000", unlogged}, {"200", fw_rule}}},
      {"incarnation", 17000000002},
      {"nat",
       {{"100",
         {{"rule_action", 1}, {"rule_dst_host", "10.38.10.1/32"}, {"rule_dst_port", 8080},
          {"rule_from_host", "0.0.0.0/0"}, {"rule_ifname", 38410}, {"rule_nat_host", "10.38.10.5"},
          {"rule_nat_port", 80}, {"rule_network_id", 38410}, {"rule_network_name", "edge-net"}, {"rule_proto", 6}}}}}};
  ScopedCapture capture(Level::Debug);
  // A caller scoped to the edge's owner alone may read the rules, with the id in the array form.
  // The second call below covers the object form and an unrestricted caller.
  auto called = call("edge-list-rules", json::array({edge.edge_id}), {.grants = scoped(2, kOwner), .uid = 38401});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  json data = std::move(*called.result).data();
  EXPECT_EQ(data, expected);
  EXPECT_EQ(data["fw"].begin().key(), "100");
  EXPECT_EQ(capture.with_message(fmt::format("edge-list-rules: uid=38401, edge_id={}", edge.edge_id)).size(), 1u);

  // An edge without rules still lists both groups, as empty objects and not as null, along with
  // its incarnation.
  auto empty = call("edge-list-rules", json{{"edge_id", bare.edge_id}});
  ASSERT_TRUE(empty.result) << empty.result.error().to_string();
  EXPECT_EQ(std::move(*empty.result).data(),
            (json{{"fw", json::object()}, {"incarnation", 17000000002}, {"nat", json::object()}}));
}

TEST_F(EdgeLifecycle, RuleListingRefusals) {
  const Made edge = make_edge();
  const Made unnamed = make_edge();
  // Interface 38411 exists but its network's name is NULL. Such a rule fails the whole listing,
  // whereas a rule whose interface has no port, in the test above, is just left out.
  exec(fmt::format(R"(
    INSERT INTO network.edge_nat_rules (edge_id, rule_number, rule_action, rule_ifname, rule_proto, rule_from_host,
                                        rule_dst_host, rule_dst_port, rule_nat_host, rule_nat_port)
        VALUES ('{}', 100, 1, 38411, 6, '0.0.0.0/0', '10.38.11.1/32', 8080, '10.38.11.5', 80);
  )",
                   unnamed.edge_id));
  // Each family of methods has its own code for an edge that does not exist: -18510 here, -16706
  // for start, stop and restart, -16006 for removal and -16606 for the rate limit.
  const struct Case {
    const char* name;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"the feature off", {{"edge_id", edge.edge_id}}, "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"no such edge", {{"edge_id", "e3840000-0000-4000-8000-999999999999"}},
       "-18510 Edge id e3840000-0000-4000-8000-999999999999 doesn't exist"},
      {"another vDC's caller", {{"edge_id", edge.edge_id}}, "-403 Access denied",
       {.grants = scoped(1, kOtherVdc), .uid = 38402}},
      {"a rule on a network without a name", {{"edge_id", unnamed.edge_id}}, "-32603 Internal database error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call("edge-list-rules", c.params, c.who)), c.error);
  }
}

// ---- edge-start, edge-stop, edge-restart ----------------------------------------------------------------------

TEST_F(EdgeLifecycle, StartAndStopGoToTheEdgeVmsNodeUnderARelayIdWhoseReplyAnswersTheClientOnce) {
  // Each row holds the client's method, the command the agent must receive and the admin status
  // the VM starts with. The same status is expected at the end, so a method that wrote the status
  // would be noticed.
  for (const auto& [method, command, status] :
       {std::tuple{"edge-start", "vms-start", 1}, std::tuple{"edge-stop", "vms-stop", 3},
        std::tuple{"edge-restart", "vms-restart", 1}}) {
    SCOPED_TRACE(method);
    // Whatever the VM's state, nothing of it is touched.
    const Made edge = make_edge({.status = status});
    // Opened before the call because the relay id is taken from the lines logged during it.
    ScopedCapture capture(Level::Debug);
    // The array form holds the id alone.
    const auto called = call(method, json::array({edge.edge_id}), {.uid = 7});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    EXPECT_TRUE(called.result->relayed());
    const std::string& rpc_id = called.rpc_id;
    const std::string relay = relay_rpc_id(capture, rpc_id);
    ASSERT_EQ(relay.size(), 36u);
    EXPECT_NE(relay, rpc_id);
    EXPECT_EQ(capture.with_message(fmt::format("{}: uid=7, edge_id={}", method, edge.edge_id)).size(), 1u);
    EXPECT_EQ(capture
                  .with_message(fmt::format("{}: rpc_id={} edge_id={} vm_id={} relay_rpc_id={} → relayed to node={}",
                                            method, rpc_id, edge.edge_id, edge.vm, relay, kNode))
                  .size(),
              1u);

    // The command: to the VM agent of the pool's node, under the relay id, with the VM's item.
    const auto sent = commands(*vm_agent, relay);
    ASSERT_EQ(sent.size(), 1u);
    // The VM has no rhost, so the node comes from the pool, which is on node 3840.
    EXPECT_EQ(sent[0].routing_key, "node_3840");
    const json& body = sent[0].json;
    EXPECT_EQ(body["id"], relay);
    EXPECT_EQ(body["method"], command);
    // Exactly two members, id and item: a further one in the command would fail here even if its
    // value were right.
    EXPECT_EQ(body["params"].size(), 2u) << body.dump();
    EXPECT_EQ(body["params"]["id"], edge.vm);
    EXPECT_TRUE(body["params"]["item"].is_object());
    // Nothing may go out under the client's own id, since the agent's answer is matched by the
    // relay id.
    EXPECT_TRUE(commands(*vm_agent, rpc_id).empty());

    // What waits for the reply: the parent for the client, the relay job and the VM agent record.
    const auto parent = job(rpc_id);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->method, method);
    EXPECT_EQ(parent->reply_to, client().queue());
    EXPECT_EQ(parent->required, 1);
    EXPECT_FALSE(parent->parent);
    EXPECT_EQ(parent->service_id, 15);
    EXPECT_EQ(parent->internal, "edge");
    EXPECT_EQ(parent->edge_id, edge.edge_id);
    EXPECT_EQ(parent->vm_id, edge.vm);
    EXPECT_EQ(parent->uid, 7);
    const auto child = job(relay);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->method, command);
    EXPECT_EQ(child->reply_to, "");
    EXPECT_FALSE(child->sync);
    EXPECT_EQ(child->parent, rpc_id);
    EXPECT_EQ(child->service_id, 15);
    EXPECT_EQ(child->internal, "edge");
    EXPECT_EQ(child->edge_id, edge.edge_id);
    EXPECT_EQ(child->vm_id, edge.vm);
    EXPECT_FALSE(child->uid);
    const auto record = vi(relay);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, command);
    EXPECT_EQ(record->vm_id, edge.vm);
    // The record of these commands keeps just the VM's id, although the command itself carried the
    // item. A removal's record, tested further down, keeps the item too.
    EXPECT_EQ(record->params, (json{{"vm_id", edge.vm}}));
    EXPECT_EQ(record->jobs_required, 1);
    EXPECT_EQ(record->pool_guid, "384000");
    EXPECT_EQ(record->pool_name, "z3840");
    EXPECT_FALSE(vi(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));

    // The agent's answer completes the parent: the client hears it once and nothing stays.
    EXPECT_EQ(records_of_vm(edge.vm), "1 2");
    // The answer arrives under the relay id and must be handed to the VM area by name. It
    // completes the relay job, which completes the parent, whose single required result is then
    // in.
    ASSERT_TRUE(deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                        {.area = &ndd::callbacks::vm::kArea}));
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"]["code"], 1) << answers[0].dump();
    EXPECT_FALSE(job(rpc_id));
    EXPECT_FALSE(job(relay));
    EXPECT_FALSE(vi(relay));
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
    EXPECT_EQ(vm_state(edge.vm), fmt::format("{} false", status));
  }
}

TEST_F(EdgeLifecycle, StartStopAndRestartRefusalsStoreNothing) {
  const Made plain = make_edge();
  // The edge has no vDC, yet its VM's row says 3841. A caller scoped to vDC 3841 must still be
  // refused, which shows that the edge's own vDC decides.
  const Made tenantless = make_edge({.vdc = std::nullopt});
  const struct Case {
    const char* name;
    std::optional<json> params;  // none: {"edge_id": plain}
    std::string error;
    Caller who = {};
  } cases[] = {
      {"the feature off", std::nullopt, "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"no params", json(nullptr), "-32602 missing field `edge_id`"},
      {"an empty array", json::array(), "-32602 invalid length 0, expected struct Params with 1 element"},
      {"upper-case digits", json{{"edge_id", "E3840000-0000-4000-8000-000000000001"}},
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"E3840000-0000-4000-8000-000000000001\")}]"},
      {"no such edge", json{{"edge_id", "e3840000-0000-4000-8000-999999999999"}},
       "-16706 Edge id e3840000-0000-4000-8000-999999999999 doesn't exist"},
      {"another vDC's caller", std::nullopt, "-403 Access denied", {.grants = scoped(1, kOtherVdc), .uid = 38402}},
      {"another owner's caller", std::nullopt, "-403 Access denied", {.grants = scoped(2, 38402), .uid = 38402}},
      {"a vDC caller and an edge without vDC", json{{"edge_id", tenantless.edge_id}}, "-403 Access denied",
       {.grants = scoped(1, kVdc), .uid = 38402}},
  };
  for (const char* method : {"edge-start", "edge-stop", "edge-restart"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", method, c.name));
      ScopedCapture capture(Level::Debug);
      // An absent value stands for the object naming the plain edge. It differs from the "no
      // params" case, which passes a JSON null on to the method and expects the missing field to
      // be reported.
      const auto called = call(method, c.params ? *c.params : json{{"edge_id", plain.edge_id}}, c.who);
      EXPECT_EQ(error_text(called), c.error);
      EXPECT_FALSE(job(called.rpc_id));
      // The job lookup above covers the client's id only; these counts would also show records
      // left under a relay id.
      EXPECT_EQ(records_of_vm(plain.vm), "0 0");
      EXPECT_EQ(records_of_vm(tenantless.vm), "0 0");
      // With the feature off the refusal has to come before the method logs anything, its usual
      // line with uid and edge id included.
      if (!c.who.edge_on)
        for (const auto& e : capture.events()) EXPECT_FALSE(e.target.starts_with("nivaro_dedezu_dispatcher::methods::edge")) << e.message;
    }
  }
}

TEST_F(EdgeLifecycle, ACallerScopedToTheEdgesVdcOrOwnerMayStartIt) {
  // Either scope is enough by itself. The uid is 38402 and not the owner's 38401, so it is the
  // grant that lets the call through and not the identity of the caller.
  for (const auto& grants : {scoped(1, kVdc), scoped(2, kOwner)}) {
    const Made edge = make_edge();
    const auto called = call("edge-start", json{{"edge_id", edge.edge_id}}, {.grants = grants, .uid = 38402});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    EXPECT_TRUE(job(called.rpc_id));
  }
}

TEST_F(EdgeLifecycle, AStartOrRestartThatCannotGoOutLeavesNoRecordOfEitherId) {
  for (const char* method : {"edge-start", "edge-restart"}) {
  SCOPED_TRACE(method);
  // The rhost takes precedence over the pool's node, so the command is addressed to node_3841,
  // where no agent listens, and publishing fails. The error must name that queue.
  const Made edge = make_edge({.rhost = "3841"});
  ScopedCapture capture(Level::Debug);
  const auto called = call(method, json{{"edge_id", edge.edge_id}});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -16700);
  EXPECT_TRUE(message_of(called.result.error()).starts_with("AMQP error: ")) << message_of(called.result.error());
  EXPECT_NE(message_of(called.result.error()).find("node_3841"), std::string::npos) << message_of(called.result.error());
  EXPECT_FALSE(job(called.rpc_id));
  // The relayed line is logged only after a successful send, so the command's id cannot be known
  // here. That is why the leftovers are counted by VM below.
  EXPECT_TRUE(relay_rpc_id(capture, called.rpc_id).empty());
  // Nothing of the command's own id stays either.
  EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  }
}

// ---- edge-remove ----------------------------------------------------------------------------------

TEST_F(EdgeLifecycle, ARemovalGoesToTheEdgeVmsAgentsAndTheEdgeGoesWithTheVm) {
  // Starts from status 3, so that the 9 expected after the call can only have been written by the
  // removal.
  const Made edge = make_edge({.status = 3});
  ScopedCapture capture(Level::Debug);
  const auto called = call("edge-remove", json{{"edge_id", edge.edge_id}}, {.uid = 7});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  const std::string relay = relay_rpc_id(capture, rpc_id);
  ASSERT_EQ(relay.size(), 36u);
  EXPECT_EQ(capture.with_message(fmt::format("edge-remove: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
  EXPECT_EQ(capture
                .with_message(fmt::format("edge-remove: rpc_id={} edge_id={} vm_id={} relay_rpc_id={} → relayed to node={}",
                                          rpc_id, edge.edge_id, edge.vm, relay, kNode))
                .size(),
            1u);
  // Locked and marked for removal until the agents answer; the edge is still there.
  EXPECT_EQ(vm_state(edge.vm), "9 true");
  EXPECT_EQ(edges_of(edge), "1");

  const auto sent = commands(*vm_agent, relay);
  ASSERT_EQ(sent.size(), 1u);
  const json& params = sent[0].json["params"];
  EXPECT_EQ(sent[0].json["method"], "vms-remove");
  EXPECT_EQ(params.size(), 3u) << params.dump();
  EXPECT_EQ(params["id"], edge.vm);
  EXPECT_EQ(params["vdc_id"], kVdc);
  ASSERT_TRUE(params["item"].is_object());
  const auto record = vi(relay);
  ASSERT_TRUE(record);
  // The command nests the item beside id and vdc_id, but the record stores the item's members at
  // the top level with api_version and vm_id added. The expected value is built from the item
  // actually sent, so the two must agree.
  json expected = params["item"];
  expected["api_version"] = 4;
  expected["vm_id"] = edge.vm;
  EXPECT_EQ(record->params, expected);
  const auto parent = job(rpc_id);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->method, "edge-remove");
  EXPECT_TRUE(parent->vm_locked);
  EXPECT_EQ(parent->uid, 7);
  const auto child = job(relay);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->method, "vms-remove");
  EXPECT_EQ(child->parent, rpc_id);

  // The VM agent removed the VM: its storage agent gets the removal under the same relay id, and its
  // answer takes the edge along and answers the client once.
  ASSERT_TRUE(deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}},
                      {.area = &ndd::callbacks::vm::kArea}));
  // A removal takes two answers. After the VM agent's the client must still hear nothing, because
  // the storage agent has yet to remove the data.
  EXPECT_TRUE(no_client_reply(rpc_id));
  const auto storage = commands(*storage_agent_of(kNode), relay);
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].json["method"], "vms-remove");
  // The storage agent's answer goes to the suite's storage handler, so no area is named. Only now
  // do the edge and machine rows disappear and the client get its single reply.
  ASSERT_TRUE(deliver(relay, json{{"id", relay}, {"jsonrpc", "2.0"}, {"method", "vms-remove"}, {"result", {{"code", 1}}}}));
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["code"], 1) << answers[0].dump();
  EXPECT_EQ(edges_of(edge), "0");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.machine WHERE id = {}", edge.vm)), "0");
  EXPECT_EQ(records_of_vm(edge.vm), "0 0");
}

TEST_F(EdgeLifecycle, ARemovalRefusedTouchesNeitherLockNorStatus) {
  // One edge serves all the cases, so each check for "1 false" also shows that no earlier case
  // left a lock or a status behind.
  const Made edge = make_edge();
  const struct Case {
    const char* name;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"the feature off", {{"edge_id", edge.edge_id}}, "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"upper-case digits", {{"edge_id", "E3840000-0000-4000-8000-000000000001"}},
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"E3840000-0000-4000-8000-000000000001\")}]"},
      {"two values", json::array({edge.edge_id, 1}), "-32602 invalid length 2, expected fewer elements in array"},
      {"no such edge", {{"edge_id", "e3840000-0000-4000-8000-999999999999"}},
       "-16006 Edge id e3840000-0000-4000-8000-999999999999 doesn't exist"},
      {"another vDC's caller", {{"edge_id", edge.edge_id}}, "-403 Access denied",
       {.grants = scoped(1, kOtherVdc), .uid = 38402}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = call("edge-remove", c.params, c.who);
    EXPECT_EQ(error_text(called), c.error);
    EXPECT_EQ(vm_state(edge.vm), "1 false");
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  }
}

// A removal that cannot go out (no agent on the VM's node) puts back what it changed, and only
// that: a lock another operation holds stays, a status with nothing saved stays the removal's.
TEST_F(EdgeLifecycle, ARemovalThatCannotGoOutPutsBackOnlyWhatItChanged) {
  // The line is a format text with a place for the VM's id, or null where no such line is checked.
  // In the first case status 1 becomes 9 and returns to 1, and the lock is released. In the
  // second, 3 returns but the lock stays. In the third, status 0 is not saved, so 9 remains while
  // the lock is released.
  const struct Case {
    const char* name;
    Edge edge;
    const char* after;
    const char* line;
  } cases[] = {
      {"free and stopped", {.rhost = "3841"}, "1 false", nullptr},
      {"running, locked by another operation", {.rhost = "3841", .status = 3, .locked = true}, "3 true",
       "edge-remove: lock is held by another operation for vm_id={}, left as is"},
      {"a status outside the dictionary", {.rhost = "3841", .status = 0}, "9 false",
       "edge-remove: no prev admin status for vm_id={}, admin left as is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Made edge = make_edge(c.edge);
    ScopedCapture capture(Level::Debug);
    const auto called = call("edge-remove", json{{"edge_id", edge.edge_id}});
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), -16009);
    EXPECT_TRUE(message_of(called.result.error()).starts_with("AMQP error: ")) << message_of(called.result.error());
    EXPECT_EQ(vm_state(edge.vm), c.after);
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
    EXPECT_EQ(edges_of(edge), "1");
    // fmt checks format strings at compile time; this one is picked from the table at run time, so
    // it has to be wrapped in fmt::runtime.
    if (c.line) EXPECT_EQ(capture.with_message(fmt::format(fmt::runtime(c.line), edge.vm)).size(), 1u);
  }
}

// A service VM (an id below the first user VM's) keeps its admin status; its lock is still taken.
TEST_F(EdgeLifecycle, AServiceVmsRemovalLeavesItsStatus) {
  // A fixed id can be used once in the suite, since a second edge on VM 29 would insert the same
  // rows again. No agent answers this removal, so the VM stays locked and its records stay stored;
  // other tests are not disturbed because they count by their own VM.
  const Made edge = make_edge({.vm = 29});
  const auto called = call("edge-remove", json{{"edge_id", edge.edge_id}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_EQ(vm_state(edge.vm), "1 true");
}

// ---- edge-ratelimit -------------------------------------------------------------------------------

TEST_F(EdgeLifecycle, APortsLimitIsWrittenAndRelayedAndTheAgentsRefusalPutsThePreviousOneBack) {
  const Made edge = make_edge({.status = 3});
  const std::int32_t port = add_port(edge.vm, 5, 100);
  ScopedCapture capture(Level::Debug);
  auto called = call("edge-ratelimit", json{{"edge_id", edge.edge_id}, {"port_id", port}, {"ratelimit_mbits", 50}},
                     {.uid = 7});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  const std::string relay = relay_rpc_id(capture, rpc_id);
  ASSERT_EQ(relay.size(), 36u);
  EXPECT_EQ(capture
                .with_message(fmt::format("edge-ratelimit: uid=7, edge_id={}, port_id={}, ratelimit_mbits=50",
                                          edge.edge_id, port))
                .size(),
            1u);
  // The new limit is in the database as soon as the command is out, before the agent has answered.
  EXPECT_EQ(limit_of(port), "50");

  // The command: the port, its slot and the limit beside the VM's item, its pool kept (no node
  // bound), and nothing the agents do not know.
  const auto sent = commands(*vm_agent, relay);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["method"], "vm-ratelimit-nic");
  const json& params = sent[0].json["params"];
  // The full list of names is compared, so neither a missing member nor an extra one passes. There
  // is no node_id because this VM has no rhost.
  EXPECT_EQ(member_names(params), (std::vector<std::string>{"item", "port_id", "ratelimit_mbits", "slot", "vm_id"}));
  EXPECT_EQ(params["port_id"], port);
  EXPECT_EQ(params["ratelimit_mbits"], 50);
  EXPECT_EQ(params["slot"], 5);
  EXPECT_EQ(params["vm_id"], edge.vm);
  EXPECT_EQ(params["item"]["pool_name"], "z3840");
  const auto record = vi(relay);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->params);
  EXPECT_EQ((*record->params)["port_id"], port);
  EXPECT_EQ((*record->params)["ratelimit_mbits"], 50);
  // prev_setting keeps both the limit to put back, 100, and the one this request wrote, 50. The
  // refusal below relies on it to restore the port.
  EXPECT_EQ((*record->params)["prev_setting"]["prev"], 100);
  EXPECT_EQ((*record->params)["prev_setting"]["applied"], 50);
  const auto parent = job(rpc_id);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->method, "edge-ratelimit");
  EXPECT_EQ(job(relay)->parent, rpc_id);

  ASSERT_TRUE(deliver(relay,
                      json{{"id", relay}, {"jsonrpc", "2.0"}, {"error", {{"code", 5}, {"message", "not applied"}}}},
                      {.area = &ndd::callbacks::vm::kArea}));
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The agent's error does not reach the client as an error: it gets a result with code 10, and
  // the port's limit is back at 100.
  EXPECT_EQ(answers[0]["result"]["code"], 10) << answers[0].dump();
  EXPECT_EQ(limit_of(port), "100");
  EXPECT_EQ(records_of_vm(edge.vm), "0 0");
}

TEST_F(EdgeLifecycle, NoLimitIsNullAndABoundVmsCommandNamesItsNode) {
  // Bound to the same node the pool is on, so the command reaches the same agent as for an unbound
  // VM. What changes is its content: node_id is added, and the item loses its pool members.
  const Made edge = make_edge({.rhost = "3840"});
  const std::int32_t port = add_port(edge.vm, 6, 100);
  ScopedCapture capture(Level::Debug);
  // The array form holds all three members, the limit null.
  auto called = call("edge-ratelimit", json::array({edge.edge_id, port, nullptr}));
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  EXPECT_EQ(limit_of(port), "none");
  const auto sent = commands(*vm_agent, relay_rpc_id(capture, called.rpc_id));
  ASSERT_EQ(sent.size(), 1u);
  const json& params = sent[0].json["params"];
  EXPECT_EQ(member_names(params),
            (std::vector<std::string>{"item", "node_id", "port_id", "ratelimit_mbits", "slot", "vm_id"}));
  EXPECT_TRUE(params["ratelimit_mbits"].is_null());
  EXPECT_EQ(params["node_id"], kNode);
  EXPECT_FALSE(params["item"].contains("pool"));
  EXPECT_FALSE(params["item"].contains("pool_name"));
}

TEST_F(EdgeLifecycle, RateLimitRefusalsChangeNoLimit) {
  const Made edge = make_edge();
  const Made other = make_edge();
  const std::int32_t port = add_port(edge.vm, 5, 100);
  const std::int32_t tenth = add_port(edge.vm, 9, 100);
  // In slot 5 like the edge's own port, so the only thing wrong with it is that it belongs to
  // another VM.
  const std::int32_t foreign = add_port(other.vm, 5, 100);
  // A port of another VM and a port in slot 9 are both answered as if the edge did not exist, with
  // the same code and text. A client cannot tell from the reply which part did not match.
  const struct Case {
    const char* name;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"the feature off", {{"edge_id", edge.edge_id}, {"port_id", port}}, "-25030 The edge feature has not been enabled",
       {.edge_on = false}},
      {"two positions", json::array({edge.edge_id, port}),
       "-32602 invalid length 2, expected struct Params with 3 elements"},
      {"port 0", {{"edge_id", edge.edge_id}, {"port_id", 0}},
       "-32602 port_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"another VM's port", {{"edge_id", edge.edge_id}, {"port_id", foreign}, {"ratelimit_mbits", 5}},
       fmt::format("-16606 Edge id {} doesn't exist", edge.edge_id)},
      {"a port in slot 9", {{"edge_id", edge.edge_id}, {"port_id", tenth}, {"ratelimit_mbits", 5}},
       fmt::format("-16606 Edge id {} doesn't exist", edge.edge_id)},
      {"another vDC's caller", {{"edge_id", edge.edge_id}, {"port_id", port}, {"ratelimit_mbits", 5}},
       "-403 Access denied", {.grants = scoped(1, kOtherVdc), .uid = 38402}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call("edge-ratelimit", c.params, c.who)), c.error);
    // All three limits are checked after each case, the other VM's included, because a refusal
    // must not write to the port it names either.
    EXPECT_EQ(limit_of(port), "100");
    EXPECT_EQ(limit_of(tenth), "100");
    EXPECT_EQ(limit_of(foreign), "100");
    EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  }
}

// A limit whose command cannot go out goes back, unless another request changed it since.
TEST_F(EdgeLifecycle, ARateLimitThatCannotGoOutPutsThePreviousLimitBackAndLeavesNoRecord) {
  // The rhost sends the command to the node without an agent. The limit of 50 is written before
  // the send, so the failure has to undo it: 100 must be back, with no record left and no reply
  // besides the returned error.
  const Made edge = make_edge({.rhost = "3841"});
  const std::int32_t port = add_port(edge.vm, 5, 100);
  auto called = call("edge-ratelimit", json{{"edge_id", edge.edge_id}, {"port_id", port}, {"ratelimit_mbits", 50}});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -16600);
  EXPECT_TRUE(message_of(called.result.error()).starts_with("AMQP error: ")) << message_of(called.result.error());
  EXPECT_EQ(limit_of(port), "100");
  EXPECT_EQ(records_of_vm(edge.vm), "0 0");
  EXPECT_TRUE(no_client_reply(called.rpc_id));
}

}  // namespace
}  // namespace edge_lifecycle_test
