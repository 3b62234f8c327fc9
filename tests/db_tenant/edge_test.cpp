/*
 * Runs the edge queries and the rule builder against a real PostgreSQL store and compares the
 * results with exact expected values. The fixture seeds four edges that differ in one respect
 * each: full ports, ports shared with another VM, no ports, and no VM row. Tests add filter and
 * NAT rules through raw SQL, call the code under test through the pool or inside a transaction,
 * then check the returned rows or JSON. Slot numbers link it together: a rule or port row is tied
 * to an edge through the slot its port has on that edge's VM.
 */
#include <chrono>
#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "db/entities/edge/ports.hpp"
#include "db/entities/edge/rules.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace std::chrono_literals;
using ndd::db::Tx;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;
namespace edge = ndd::db::entities::edge;

constexpr const char* kEdgeA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kEdgeB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kEdgeC = "cccccccc-0000-4000-8000-000000000003";  // VM without ports
constexpr const char* kEdgeD = "dddddddd-0000-4000-8000-000000000004";  // VM row gone
// A well-formed UUID that no row uses, so queries with it succeed and find nothing. That differs
// from a malformed id, which PostgreSQL rejects with an error.
constexpr const char* kUnknown = "eeeeeeee-0000-4000-8000-000000000005";

// Edges A and B; their VMs 61 and 62 both have port 502, and port 505 only B's VM has.
class Edges : public tenant_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion leaves only the function it fires in, so a failure in the base SetUp would
    // otherwise carry on to the inserts here.
    if (HasFatalFailure()) return;
    // The values are picked for the assertions below. 2040 lies past the 32-bit time limit, and
    // the .25 makes the tenths end in exactly one half. Port 501 has two IPv4 and two IPv6
    // addresses, the other ports none. Edge D names VM 999, which has no machine row. The machines
    // have a NULL vdc, so a vdc in a result can only come from the edge row.
    exec(fmt::format(R"sql(
      INSERT INTO network.network_instance (id, name, net_cidr) VALUES
        (50, 'outside', '10.0.0.0/24'), (51, 'inside', '10.0.1.0/24');
      INSERT INTO network.vale_port (id, network_id, ratelimit_mbits, port_mac, ip_guard) VALUES
        (501, 50, 100, '58:9c:fc:00:00:01', true), (502, 51, NULL, '58:9c:fc:00:00:02', NULL),
        (503, 50, NULL, NULL, NULL), (504, 50, NULL, NULL, NULL), (505, 51, NULL, NULL, NULL);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (61, NULL, 'edge-a', 3, 1, 1073741824, 1, 1), (62, NULL, 'edge-b', 3, 1, 1073741824, 1, 1),
        (63, NULL, 'edge-c', 1, 1, 1073741824, 1, 1);
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES
        (61, 3, 100, '2040-01-01 00:00:00+00'), (62, 3, NULL, now()), (63, 1, 0, now());
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES
        (61, 501, 5), (61, 502, 6), (61, 503, 9), (62, 504, 5), (62, 502, 7), (62, 505, 8);
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES
        (501, '10.0.0.10/24', 50), (501, '10.0.0.9/24', 50),
        (501, '2001:db8::2/64', 50), (501, '2001:db8::1/64', 50);
      INSERT INTO network.an_edge (id, vm_id, modified, owner, vdc_id, base_version, ctrl_version,
                                   gi_object) VALUES
        ('{0}', 61, '2040-01-01 00:00:00.25+00', 1, 2, 3, 4, true),
        ('{1}', 62, now(), 1, NULL, 0, 0, NULL),
        ('{2}', 63, now(), 1, NULL, 0, 0, NULL),
        ('{3}', 999, now(), 1, 5, 0, 0, NULL);
    )sql",
                     kEdgeA, kEdgeB, kEdgeC, kEdgeD));
  }

  // The hosts are put in quotes here, so they cannot be made NULL through this helper. dst_port
  // and log are pasted as bare SQL, which lets a caller pass "NULL", "true" or a number. The port
  // argument is a vale_port id, not a TCP port.
  void filter_rule(const char* edge_id, int number, int action, int direction, int port,
                   int proto, const char* from, const char* to, const char* dst_port,
                   const char* log) const {
    exec(fmt::format(
        "INSERT INTO network.edge_filter_rules (edge_id, rule_number, rule_action, rule_direction, "
        "rule_ifname, rule_proto, rule_from_host, rule_from_port, rule_dst_host, rule_dst_port, "
        "rule_log) VALUES ('{}', {}, {}, {}, {}, {}, '{}'::cidr, 0, '{}'::cidr, {}, {})",
        edge_id, number, action, direction, port, proto, from, to, dst_port, log));
  }

  // Unlike the hosts of filter_rule, nat_host is pasted bare, so the caller brings its own SQL
  // quotes or passes NULL. The source and destination hosts are the same for each rule, which is
  // why "from" and "to" never vary in the expected NAT JSON.
  void nat_rule(const char* edge_id, int number, int action, int port, int proto,
                const char* nat_host, int dst_port, int nat_port) const {
    exec(fmt::format(
        "INSERT INTO network.edge_nat_rules (edge_id, rule_number, rule_action, rule_ifname, "
        "rule_proto, rule_from_host, rule_dst_host, rule_dst_port, rule_nat_host, rule_nat_port) "
        "VALUES ('{}', {}, {}, {}, {}, '0.0.0.0/0'::cidr, '10.0.0.5/32'::cidr, {}, {}, {})",
        edge_id, number, action, port, proto, dst_port, nat_host, nat_port));
  }

  // Folds two outcomes into nullopt: an edge that does not exist, and a failed query. Only the
  // second also records a test failure, so a caller may read nullopt as "no such edge" as long as
  // the test is otherwise green.
  std::optional<edge::EdgeRulesConfig> rules(const char* edge_id) {
    auto r = nivaro_test::run(edge::build_edge_rules_config(pool(), edge_id));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::nullopt);
  }

  // Returns the keys in iteration order, which for nlohmann::json is the sorted order that dump()
  // writes too.
  static std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }
};

// Proto ids: 1 ip, 2 tcp, 3 udp. NAT actions: 1 RDR, 2 NAT. Filter: 1 pass, 2 block; 1 in, 2 out.
TEST_F(Edges, RuleSetAsTheAgentReceivesIt) {
  filter_rule(kEdgeA, 100, 1, 1, 501, 2, "10.1.0.0/24", "10.0.0.5/32", "80", "true");
  // Protocol ip and a NULL log on the slot 9 port: the expected JSON has no "proto" key for it,
  // and "log" is false.
  filter_rule(kEdgeA, 20, 2, 2, 503, 1, "0.0.0.0/0", "0.0.0.0/0", "0", "NULL");
  filter_rule(kEdgeA, 3, 1, 1, 502, 3, "10.2.0.0/16", "10.0.0.6/32", "53", "false");
  // Number 15 is also a built-in rule. The built-in wins: the expected entry 15 has port 222 and
  // nothing of the 9999 given here.
  filter_rule(kEdgeA, 15, 1, 1, 501, 2, "10.9.9.9/32", "10.0.0.5/32", "9999", "true");
  // A negative number shows that keys are sorted as text, since "-" comes before the digits.
  filter_rule(kEdgeA, -5, 1, 1, 501, 2, "10.3.0.0/24", "10.0.0.7/32", "22", "NULL");
  nat_rule(kEdgeA, 1, 1, 501, 2, "'192.168.1.10/32'", 8080, 80);
  // Ports 1 and 2 are stored but must not be sent, because protocol ip has no ports. The next rule
  // loses its ports for another reason: its action is NAT, not RDR.
  nat_rule(kEdgeA, 2, 1, 501, 1, "'192.168.1.11/32'", 1, 2);
  nat_rule(kEdgeA, 3, 2, 502, 2, "'192.168.1.12/32'", 3, 4);
  nat_rule(kEdgeA, 4, 1, 502, 3, "'192.168.1.13/32'", 5353, 53);

  const auto config = rules(kEdgeA);
  ASSERT_TRUE(config.has_value());
  // Tenths of a second since the epoch beyond 2038, 2208988800.25 s rounded half away from zero.
  EXPECT_EQ(config->incarnation, 22089888003);
  // The interface number is the slot minus 5, so port 501 in slot 5 gives vtnet0 and port 502 in
  // slot 6 gives vtnet1. "nat_at" drops the /32 mask while "to" keeps it.
  const json nat = json::parse(R"({
    "1": {"action": "RDR", "dst_port": 8080, "from": "0.0.0.0/0", "iface": "vtnet0",
          "nat_at": "192.168.1.10", "nat_port": 80, "proto": "tcp", "to": "10.0.0.5/32"},
    "2": {"action": "RDR", "from": "0.0.0.0/0", "iface": "vtnet0", "nat_at": "192.168.1.11",
          "proto": "ip", "to": "10.0.0.5/32"},
    "3": {"action": "NAT", "from": "0.0.0.0/0", "iface": "vtnet1", "nat_at": "192.168.1.12",
          "proto": "tcp", "to": "10.0.0.5/32"},
    "4": {"action": "RDR", "dst_port": 5353, "from": "0.0.0.0/0", "iface": "vtnet1",
          "nat_at": "192.168.1.13", "nat_port": 53, "proto": "udp", "to": "10.0.0.5/32"}})");
  EXPECT_EQ(config->nat, nat);
  // Entries 10, 11, 15, 16 and 17 are the built-ins. They sit on vtnet4, which is slot 9 by the
  // same rule, and carry no "log" key, whereas the stored rules have one even when the column is
  // NULL.
  const json fw = json::parse(R"({
    "-5": {"action": "pass", "direction": "in", "from": "10.3.0.0/24", "iface": "vtnet0",
           "log": false, "proto": "tcp", "rule_dst_port": 22, "to": "10.0.0.7/32"},
    "10": {"action": "block", "direction": "in", "from": "any", "iface": "vtnet4",
           "rule_dst_port": 0, "to": "any"},
    "100": {"action": "pass", "direction": "in", "from": "10.1.0.0/24", "iface": "vtnet0",
            "log": true, "proto": "tcp", "rule_dst_port": 80, "to": "10.0.0.5/32"},
    "11": {"action": "block", "direction": "out", "from": "any", "iface": "vtnet4",
           "rule_dst_port": 0, "to": "any"},
    "15": {"action": "pass", "direction": "in", "from": "0.9.0.250", "iface": "vtnet4",
           "proto": "tcp", "rule_dst_port": 222, "to": "any"},
    "16": {"action": "pass", "direction": "out", "from": "any", "iface": "vtnet4",
           "proto": "tcp", "rule_dst_port": 5672, "to": "0.9.0.250"},
    "17": {"action": "pass", "direction": "out", "from": "any", "iface": "vtnet4",
           "proto": "tcp", "rule_dst_port": 443, "to": "0.9.0.250"},
    "20": {"action": "block", "direction": "out", "from": "0.0.0.0/0", "iface": "vtnet4",
           "log": false, "rule_dst_port": 0, "to": "0.0.0.0/0"},
    "3": {"action": "pass", "direction": "in", "from": "10.2.0.0/16", "iface": "vtnet1",
          "log": false, "proto": "udp", "rule_dst_port": 53, "to": "10.0.0.6/32"}})");
  EXPECT_EQ(config->fw, fw);
  // The wire order is the byte order of the keys.
  EXPECT_EQ(keys(config->fw),
            (std::vector<std::string>{"-5", "10", "100", "11", "15", "16", "17", "20", "3"}));
  // Index 1 is right behind the opening brace, so the "-5" entry is the first one in the
  // serialized text.
  EXPECT_EQ(config->fw.dump().find("\"-5\""), 1u);
}

// Having no ports is no error: the built-ins do not depend on the VM's assignments. The three
// outcomes stay distinct: a config, an empty optional for an unknown edge, and an error for an id
// that is not a UUID.
TEST_F(Edges, EdgeWithoutRulesGetsTheBuiltInsAndAnUnknownEdgeNothing) {
  const auto config = rules(kEdgeC);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->nat, json::object());
  EXPECT_EQ(keys(config->fw), (std::vector<std::string>{"10", "11", "15", "16", "17"}));
  EXPECT_FALSE(rules(kUnknown).has_value());

  auto bad = nivaro_test::run(edge::build_edge_rules_config(pool(), "not-a-uuid"));
  ASSERT_FALSE(bad.has_value());
  // 22P02 is PostgreSQL's code for text that cannot be parsed as the wanted type, so the id
  // reaches the server and its error comes back unchanged.
  EXPECT_EQ(bad.error().sqlstate, "22P02");
}

// A rule belongs to its own edge's VM: a port the other edge's VM also has must not bring that
// VM's slot in, and a port only the other edge's VM has gives no rule at all.
TEST_F(Edges, RulesOfTwoEdgesWhoseVmsSharePortsStayApart) {
  filter_rule(kEdgeA, 30, 1, 1, 502, 2, "10.0.0.0/8", "10.0.0.5/32", "443", "NULL");
  filter_rule(kEdgeA, 31, 1, 1, 505, 2, "10.0.0.0/8", "10.0.0.5/32", "444", "NULL");
  nat_rule(kEdgeA, 7, 1, 505, 2, "'192.168.1.20'", 1, 1);
  // Same rule number and same port as edge A's rule 30, but block instead of pass, so a mix-up
  // would show in the action as well as in the interface.
  filter_rule(kEdgeB, 30, 2, 2, 502, 2, "10.0.0.0/8", "10.0.0.5/32", "443", "NULL");

  const auto a = rules(kEdgeA);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->fw.at("30").at("iface"), "vtnet1");  // slot 6 on A's VM, never B's slot 7
  EXPECT_EQ(a->fw.at("30").at("action"), "pass");
  EXPECT_FALSE(a->fw.contains("31"));
  EXPECT_EQ(a->nat, json::object());

  const auto b = rules(kEdgeB);
  ASSERT_TRUE(b.has_value());
  // Port 502 is in slot 7 on B's VM, and 7 minus 5 gives vtnet2.
  EXPECT_EQ(b->fw.at("30").at("iface"), "vtnet2");
  EXPECT_EQ(b->fw.at("30").at("action"), "block");
}

// Older schemas let a rule lose its port or host; that rule is left out, the others are sent.
TEST_F(Edges, RuleWithoutPortOrHostIsSkippedWithAWarning) {
  exec(
      "ALTER TABLE network.edge_filter_rules ALTER COLUMN rule_dst_port DROP NOT NULL, "
      "ALTER COLUMN rule_from_host DROP NOT NULL; "
      "ALTER TABLE network.edge_nat_rules ALTER COLUMN rule_nat_host DROP NOT NULL");
  filter_rule(kEdgeA, 40, 1, 1, 501, 2, "10.0.0.0/8", "10.0.0.5/32", "NULL", "NULL");
  filter_rule(kEdgeA, 41, 1, 1, 501, 2, "10.0.0.0/8", "10.0.0.5/32", "41", "NULL");
  // The host has to be cleared afterwards because filter_rule quotes it and could not insert a
  // NULL.
  exec(fmt::format("UPDATE network.edge_filter_rules SET rule_from_host = NULL "
                   "WHERE edge_id = '{}' AND rule_number = 41", kEdgeA));
  filter_rule(kEdgeA, 42, 1, 1, 501, 2, "10.0.0.0/8", "10.0.0.5/32", "42", "NULL");
  nat_rule(kEdgeA, 8, 1, 501, 2, "NULL", 1, 1);
  nat_rule(kEdgeA, 9, 1, 501, 2, "'192.168.1.9'", 1, 1);

  // The capture has to exist before the build runs, as it is the build that logs the warnings.
  ScopedCapture capture(Level::Warn);
  const auto config = rules(kEdgeA);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->fw.contains("40"));
  EXPECT_FALSE(config->fw.contains("41"));
  EXPECT_TRUE(config->fw.contains("42"));
  EXPECT_FALSE(config->nat.contains("8"));
  EXPECT_TRUE(config->nat.contains("9"));
  std::vector<std::string> warnings;
  // Events of other targets are ignored, so unrelated warnings cannot break the exact comparison
  // below.
  for (const auto& e : capture.events())
    if (e.target == "nivaro_dedezu_dispatcher::db::entities::edge") warnings.push_back(e.message);
  const std::string a = kEdgeA;
  // Sorting makes the check independent of the order in which rules are read. "NAT" comes before
  // "filter" because capitals sort before small letters. Comparing the whole list also proves one
  // warning per skipped rule and none for rules 42 and 9.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "build_edge_rules_config: edge " + a + " NAT rule 8 has no rule_nat_host, skipping it",
                          "build_edge_rules_config: edge " + a + " filter rule 40 has no rule_dst_port, skipping it",
                          "build_edge_rules_config: edge " + a + " filter rule 41 has no rule_from_host, skipping it",
                      }));
}

// The three reads share one snapshot: a rule and a new incarnation committed while the build
// waits between its reads are seen by none of them.
TEST_F(Edges, IncarnationAndRulesComeFromOneSnapshot) {
  pqxx::connection other(db().url());
  pqxx::work lock(other);
  // ACCESS EXCLUSIVE is the one lock mode that blocks a plain SELECT, so the build stops at its
  // read of the NAT rules until this transaction ends.
  lock.exec("LOCK TABLE network.edge_nat_rules IN ACCESS EXCLUSIVE MODE");

  // The async policy is needed: a deferred task would start only at get(), and the loop below
  // would never see a waiter.
  auto building = std::async(std::launch::async, [&] { return rules(kEdgeC); });
  pqxx::connection watcher(db().url());
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    // Each round opens a new transaction, since PostgreSQL may keep showing the same activity data
    // within one. With 500 rounds of 10 ms the wait lasts about five seconds at most.
    pqxx::work w(watcher);
    waiting = w.exec1("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'")[0].as<int>() > 0;
    w.commit();
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting) << "the build never reached the NAT rules";
  lock.exec(fmt::format("UPDATE network.an_edge SET modified = '2030-01-01 00:00:00+00' "
                        "WHERE id = '{}'", kEdgeC));
  // Without this assignment rule 99 would be dropped for lack of a slot, and its absence would
  // prove nothing about the snapshot.
  lock.exec("INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES (63, 504, 6)");
  lock.exec(fmt::format(
      "INSERT INTO network.edge_filter_rules (edge_id, rule_number, rule_action, rule_direction, "
      "rule_ifname, rule_proto, rule_from_host, rule_from_port, rule_dst_host, rule_dst_port) "
      "VALUES ('{}', 99, 1, 1, 504, 2, '10.0.0.0/8', 0, '10.0.0.5/32', 99)",
      kEdgeC));
  // Must come before get(): the build waits for this lock, and get() waits for the build.
  lock.commit();

  const auto config = building.get();
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->fw.contains("99"));
  // 2030-01-01 is 1893456000 seconds after the epoch, or 18934560000 tenths.
  EXPECT_NE(config->incarnation, 18934560000);
  // Afterwards both show.
  const auto after = rules(kEdgeC);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->fw.contains("99"));
  EXPECT_EQ(after->incarnation, 18934560000);
}

TEST_F(Edges, DeployTimeStampIsSetAndCleared) {
  // Setting comes first, because the column starts out NULL and clearing it would otherwise show
  // no change.
  for (bool deployed : {true, false}) {
    auto n = tx([&](Tx& t) { return edge::set_edge_deploy_ts(t, kEdgeA, deployed); });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(scalar(fmt::format("SELECT deploy_ts IS NOT NULL FROM network.an_edge WHERE id = '{}'",
                                 kEdgeA)),
              deployed ? "t" : "f");
  }
  auto none = tx([](Tx& t) { return edge::set_edge_deploy_ts(t, kUnknown, true); });
  ASSERT_TRUE(none.has_value());
  // An update that matches no edge is a success with a count of zero, not an error.
  EXPECT_EQ(*none, 0u);
}

TEST_F(Edges, PortsOfOneEdgeOutsideSlotNine) {
  ASSERT_TRUE(tx([](Tx& t) { return edge::set_edge_deploy_ts(t, kEdgeA, true); }).has_value());
  auto rows = tx([](Tx& t) { return edge::fetch_edge_ports(t, kEdgeA); });
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // Edge A's VM has three ports, and the one in slot 9 is left out. Each port gives one row
  // whatever its number of addresses, in slot order, with the raw slot and not the shifted one of
  // the edge list.
  ASSERT_EQ(rows->size(), 2u);
  const auto& first = (*rows)[0];
  EXPECT_EQ(first.edge_id, kEdgeA);
  EXPECT_EQ(first.slot, 5);
  EXPECT_EQ(first.port_id, 501);
  EXPECT_EQ(first.network_id, 50);
  EXPECT_EQ(first.address, "10.0.0.9");  // the greater as text
  // All IPv6 addresses are joined in sorted order without their masks, whereas only one IPv4
  // address is kept.
  EXPECT_EQ(first.address_v6, "2001:db8::1,2001:db8::2");
  EXPECT_EQ(first.port_mac, "58:9c:fc:00:00:01");
  EXPECT_EQ(first.ip_guard, true);
  EXPECT_EQ(first.ratelimit_mbits, 100);
  EXPECT_EQ(first.oper_status, 3);
  EXPECT_EQ(first.oper_progress, 100);
  EXPECT_EQ(first.oper_ts, 2208988800);  // past 2038
  EXPECT_EQ(first.modified, 2208988800);
  EXPECT_TRUE(first.deploy_ts.has_value());
  EXPECT_EQ(first.vdc_id, 2);
  EXPECT_EQ(first.owner, 1);
  EXPECT_EQ(first.base_version, 3);
  EXPECT_EQ(first.ctrl_version, 4);
  EXPECT_EQ(first.vm_id, 61);
  EXPECT_EQ(first.gi_object, true);
  const auto& second = (*rows)[1];
  EXPECT_EQ(second.slot, 6);
  EXPECT_FALSE(second.address.has_value());
  EXPECT_FALSE(second.address_v6.has_value());
  EXPECT_FALSE(second.ratelimit_mbits.has_value());

  auto never_deployed = tx([](Tx& t) { return edge::fetch_edge_ports(t, kEdgeB); });
  ASSERT_TRUE(never_deployed.has_value());
  ASSERT_EQ(never_deployed->size(), 3u);
  EXPECT_FALSE((*never_deployed)[0].deploy_ts.has_value());
  EXPECT_FALSE((*never_deployed)[0].oper_progress.has_value());

  // No edge, no ports and no VM row all give an empty list here, so a caller cannot tell them
  // apart by this result.
  for (const char* empty : {kUnknown, kEdgeC, kEdgeD}) {
    auto none = tx([&](Tx& t) { return edge::fetch_edge_ports(t, empty); });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty()) << empty;
  }
}

TEST_F(Edges, EdgeListHasARowPerAddressAndOneForAnEdgeWithoutPorts) {
  auto rows = tx([](Tx& t) { return edge::fetch_edge_list(t); });
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  std::map<std::string, std::vector<edge::EdgeListRow>> by_edge;
  for (const auto& r : *rows) by_edge[r.edge_id].push_back(r);
  // contains() is used because operator[] would add the missing edge to the map.
  EXPECT_FALSE(by_edge.contains(kEdgeD));  // its VM is gone
  EXPECT_EQ(by_edge[kEdgeA].size(), 5u);   // four addresses of port 501, port 502 without one
  EXPECT_EQ(by_edge[kEdgeB].size(), 3u);
  // Slots 5 and 6 shown minus 4; slot 9 never.
  std::map<int, int> per_slot;
  for (const auto& r : by_edge[kEdgeA]) {
    ASSERT_TRUE(r.slot.has_value());
    ++per_slot[*r.slot];
    // Shown slot 2 is port 502 in slot 6, which has no address but still gets its row.
    if (*r.slot == 2) EXPECT_FALSE(r.address.has_value());
    EXPECT_EQ(r.modified, 2208988800);
    EXPECT_EQ(r.oper_ts, 2208988800);
  }
  EXPECT_EQ(per_slot, (std::map<int, int>{{1, 4}, {2, 1}}));
  // Here the edge without ports does get a row, unlike in fetch_edge_ports: the port fields are
  // empty while the edge and status fields are filled.
  ASSERT_EQ(by_edge[kEdgeC].size(), 1u);
  const auto& bare = by_edge[kEdgeC][0];
  EXPECT_FALSE(bare.network_id.has_value());
  EXPECT_FALSE(bare.port_id.has_value());
  EXPECT_FALSE(bare.slot.has_value());
  EXPECT_FALSE(bare.address.has_value());
  EXPECT_FALSE(bare.ratelimit_mbits.has_value());
  EXPECT_EQ(bare.oper_status, 1);
  EXPECT_EQ(bare.vm_id, 63);
}

// The outer has_value() says the query worked, the inner one that a row was found. The plain owner
// read needs just the edge row, so it answers for edge D, while the VM variant also needs the
// machine row.
TEST_F(Edges, OwnerReads) {
  auto owner = tx([](Tx& t) { return edge::fetch_edge_owner(t, kEdgeD); });
  ASSERT_TRUE(owner.has_value() && owner->has_value());
  EXPECT_EQ((*owner)->vm_id, 999);
  EXPECT_EQ((*owner)->owner, 1);
  EXPECT_EQ((*owner)->vdc_id, 5);
  auto vm_owner = tx([](Tx& t) { return edge::fetch_edge_vm_owner(t, kEdgeD); });
  ASSERT_TRUE(vm_owner.has_value());
  EXPECT_FALSE(vm_owner->has_value());  // the VM row is gone

  auto a = tx([](Tx& t) { return edge::fetch_edge_vm_owner(t, kEdgeA); });
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->vm_id, 61);
  // The 2 comes from the edge row, as the machine's own vdc is NULL in the fixture.
  EXPECT_EQ((*a)->vdc_id, 2);
  EXPECT_EQ((*a)->owner, 1);

  auto unknown = tx([](Tx& t) { return edge::fetch_edge_owner(t, kUnknown); });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

}  // namespace
