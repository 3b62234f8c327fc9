// edge-add-fw-rule, edge-remove-fw-rule, edge-add-nat-rule and edge-remove-nat-rule end to end:
// what a client gets and what network.edge_filter_rules and network.edge_nat_rules hold after each
// call. A rule stays inside its edge: its port is one of the edge's VM outside the management
// slot, its ports are port numbers and its number is the edge's only one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <pqxx/pqxx>

#include "nivaro_observability/testing.hpp"
#include "rules_stand.hpp"

namespace edge_rules_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Fixture for the four methods that change stored rules. fw and nat build params that would be
// accepted, with changes single fields of them, and filter_rules and nat_rules turn a table's rows
// for one edge into one line of text. A test can so compare all the rules of an edge at once and
// notice a row that is missing, changed or extra.
class EdgeRules : public EdgeRulesStand {
 protected:
  static void SetUpTestSuite() { EdgeRulesStand::SetUpTestSuite(); }

  // "<number>:<ifname>:<from>:<from port>:<to>:<to port>:<log>" of every filter rule, by number.
  static std::string filter_rules(const std::string& edge_id) {
    // The inner coalesce matters: in SQL a NULL joined by || makes the whole text NULL, and
    // string_agg skips NULLs, so a rule without rule_log would vanish from the line. The outer one
    // gives an empty string for an edge without rules, where string_agg alone would give NULL.
    return scalar(fmt::format(
        "SELECT coalesce(string_agg(rule_number || ':' || rule_ifname || ':' || rule_from_host || ':' || rule_from_port "
        "|| ':' || rule_dst_host || ':' || rule_dst_port || ':' || coalesce(rule_log::text, 'null'), ' ' "
        "ORDER BY rule_number), '') FROM network.edge_filter_rules WHERE edge_id = '{}'",
        edge_id));
  }
  // "<number>:<ifname>:<from>:<to>:<to port>:<nat host>:<nat port>" of every NAT rule, by number.
  static std::string nat_rules(const std::string& edge_id) {
    return scalar(fmt::format(
        "SELECT coalesce(string_agg(rule_number || ':' || rule_ifname || ':' || rule_from_host || ':' || rule_dst_host "
        "|| ':' || rule_dst_port || ':' || host(rule_nat_host) || ':' || rule_nat_port, ' ' ORDER BY rule_number), '') "
        "FROM network.edge_nat_rules WHERE edge_id = '{}'",
        edge_id));
  }

  // The number is a json value so that a test can pass a string as well as an integer. rule_log is
  // left out, which is allowed in the object form, and rule_dst_host has no prefix and is stored
  // as a /32.
  static json fw(const std::string& edge_id, std::int32_t port, json number = 150) {
    return {{"edge_id", edge_id},  {"rule_number", number},         {"rule_action", 1},
            {"rule_direction", 1}, {"rule_ifname", port},           {"rule_proto", 6},
            {"rule_from_host", "10.0.0.0/8"}, {"rule_from_port", 0}, {"rule_dst_host", "10.38.70.5"},
            {"rule_dst_port", 443}};
  }
  // The default number differs from that of fw, so a test that takes both defaults has to remove
  // 150 from one table and 120 from the other.
  static json nat(const std::string& edge_id, std::int32_t port, json number = 120) {
    return {{"edge_id", edge_id},         {"rule_number", number},       {"rule_action", 1},
            {"rule_ifname", port},        {"rule_proto", 6},             {"rule_from_host", "0.0.0.0/0"},
            {"rule_dst_host", "10.38.70.1"}, {"rule_dst_port", 8080},     {"rule_nat_host", "10.38.70.9"},
            {"rule_nat_port", 80}};
  }
  // params is taken by value, so the base that several cases share stays as it was. A key the base
  // lacks, such as rule_log, is added.
  static json with(json params, const json& changes) {
    params.update(changes);
    return params;
  }
};

TEST_F(EdgeRules, FilterRulesAreStoredAndRemovedByNumber) {
  const Made edge = make_edge();
  const std::int32_t port = add_port(edge.vm, 5);
  ScopedCapture capture(Level::Debug);
  // The number as a string; no rule_log stores NULL.
  auto added = call("edge-add-fw-rule", fw(edge.edge_id, port, "150"), {.uid = 7});
  ASSERT_TRUE(added.result) << added.result.error().to_string();
  // The result is moved from here, so nothing below may read it again.
  EXPECT_EQ(std::move(*added.result).data(), json::object());
  EXPECT_EQ(capture.with_message(fmt::format("edge-add-fw-rule: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
  // The array form holds all eleven values; a netmask is stored as its length.
  const json positional = json::array(
      {edge.edge_id, 151, 2, 2, port, 17, "10.1.0.0/255.255.0.0", 53, "fd00::/64", 53, 1});
  ASSERT_TRUE(call("edge-add-fw-rule", positional).result);
  // A NAT rule with the number 150, the same as the filter rule's, is accepted: numbers are unique
  // within one kind of rule, not across both.
  ASSERT_TRUE(call("edge-add-nat-rule", nat(edge.edge_id, port, 150)).result);
  EXPECT_EQ(filter_rules(edge.edge_id),
            fmt::format("150:{0}:10.0.0.0/8:0:10.38.70.5/32:443:null 151:{0}:10.1.0.0/16:53:fd00::/64:53:true", port));

  // Removal takes the array form and the number as a string too, though the rule is stored under
  // an integer.
  auto removed = call("edge-remove-fw-rule", json::array({edge.edge_id, "150"}), {.uid = 7});
  ASSERT_TRUE(removed.result) << removed.result.error().to_string();
  EXPECT_EQ(std::move(*removed.result).data(), json::object());
  EXPECT_EQ(capture.with_message(fmt::format("edge-remove-fw-rule: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
  EXPECT_EQ(filter_rules(edge.edge_id),
            fmt::format("151:{}:10.1.0.0/16:53:fd00::/64:53:true", port));
  // The NAT rule of the same number stays.
  EXPECT_EQ(nat_rules(edge.edge_id), fmt::format("150:{}:0.0.0.0/0:10.38.70.1/32:8080:10.38.70.9:80", port));
  // Removing the same number again is an error and not a silent success, so a client can tell that
  // nothing was there.
  EXPECT_EQ(error_text(call("edge-remove-fw-rule", json{{"edge_id", edge.edge_id}, {"rule_number", 150}})),
            fmt::format("-18350 FW rule 150 not found for edge {}", edge.edge_id));
}

TEST_F(EdgeRules, NatRulesAreStoredAndRemovedByNumber) {
  const Made edge = make_edge();
  const std::int32_t port = add_port(edge.vm, 6);
  ScopedCapture capture(Level::Debug);
  auto added = call("edge-add-nat-rule",
                    json::array({edge.edge_id, "7", 2, port, 17, "10.1.0.0/255.255.0.0", "10.38.70.0/24", 53,
                                 "fd00::9", 5353}),
                    {.uid = 7});
  ASSERT_TRUE(added.result) << added.result.error().to_string();
  EXPECT_EQ(std::move(*added.result).data(), json::object());
  EXPECT_EQ(capture.with_message(fmt::format("edge-add-nat-rule: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
  // A NAT rule's number has no range of its own.
  ASSERT_TRUE(call("edge-add-nat-rule", nat(edge.edge_id, port, -1)).result);
  // A filter rule on the same edge, put there to show at the end that removing a NAT rule leaves
  // the other table alone.
  ASSERT_TRUE(call("edge-add-fw-rule", fw(edge.edge_id, port, 7000)).result);
  EXPECT_EQ(nat_rules(edge.edge_id),
            fmt::format("-1:{0}:0.0.0.0/0:10.38.70.1/32:8080:10.38.70.9:80 7:{0}:10.1.0.0/16:10.38.70.0/24:53:fd00::9:5353",
                        port));

  auto removed = call("edge-remove-nat-rule", json{{"edge_id", edge.edge_id}, {"rule_number", "7"}}, {.uid = 7});
  ASSERT_TRUE(removed.result) << removed.result.error().to_string();
  EXPECT_EQ(capture.with_message(fmt::format("edge-remove-nat-rule: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
  EXPECT_EQ(nat_rules(edge.edge_id), fmt::format("-1:{}:0.0.0.0/0:10.38.70.1/32:8080:10.38.70.9:80", port));
  // The first removal sent the number as a string in an object and this one as an integer in an
  // array. Both mean rule 7, which is gone by now.
  EXPECT_EQ(error_text(call("edge-remove-nat-rule", json::array({edge.edge_id, 7}))),
            fmt::format("-18250 NAT rule 7 not found for edge {}", edge.edge_id));
  // This runs after the removal that found nothing, so it also covers that refusal: a wrong number
  // from a client must not be logged as an error.
  for (const auto& e : capture.events()) EXPECT_NE(e.level, Level::Error) << e.message;
  EXPECT_EQ(filter_rules(edge.edge_id).substr(0, 5), "7000:");
}

// Every refused addition stores nothing; the edge already holds rule 150 of either kind.
TEST_F(EdgeRules, AdditionRefusals) {
  const Made edge = make_edge();
  const Made other = make_edge();
  const std::int32_t port = add_port(edge.vm, 5);
  // The port belongs to the edge's own VM but sits in the management slot, so it has to be refused
  // just like the port of another edge.
  const std::int32_t management = add_port(edge.vm, 9);
  const std::int32_t foreign = add_port(other.vm, 5);
  ASSERT_TRUE(call("edge-add-fw-rule", fw(edge.edge_id, port, 150)).result);
  ASSERT_TRUE(call("edge-add-nat-rule", nat(edge.edge_id, port, 150)).result);
  // The state before the cases is kept as text and compared after each one, so a refused call that
  // wrote or removed anything shows at once.
  const std::string fw_before = filter_rules(edge.edge_id);
  const std::string nat_before = nat_rules(edge.edge_id);
  const std::string unknown = "e3870000-0000-4000-8000-999999999999";
  // Number 160 is free, so these params would be accepted as they stand and each case fails only
  // by what it changes.
  const json f = fw(edge.edge_id, port, 160);
  const json n = nat(edge.edge_id, port, 160);
  // The cases follow the order of the checks: decoding first, then the feature switch, the numbers
  // and ports, the edge, the caller and last the rule within its edge. "99 on no edge" has two
  // faults and must report the number, which shows that the range is checked before the edge is
  // looked for. The limits are tried one step outside: 32768, 65536, -1 and 2147483648, the first
  // value that does not fit a signed 32-bit integer.
  const struct Case {
    const char* name;
    const char* method;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      // Decoding and validation.
      {"fw: no params", "edge-add-fw-rule", json(nullptr), "-32602 missing field `edge_id`"},
      {"fw: ten positions", "edge-add-fw-rule", json::array({edge.edge_id, 160, 1, 1, port, 6, "10.0.0.0/8", 0,
                                                             "10.0.0.0/8", 443}),
       "-32602 invalid length 10, expected struct Params with 11 elements"},
      {"fw: rule_log as a string", "edge-add-fw-rule", with(f, {{"rule_log", "1"}}),
       "-32602 invalid type: string \"1\", expected i32"},
      {"fw: a number that is no number", "edge-add-fw-rule", with(f, {{"rule_number", "12x"}}),
       "-32602 invalid digit found in string"},
      {"fw: a prefix too long", "edge-add-fw-rule", with(f, {{"rule_from_host", "10.0.0.0/33"}}),
       "-32602 rule_from_host: Validation error: cidr [{\"value\": String(\"10.0.0.0/33\")}]"},
      {"nat: an address with prefix", "edge-add-nat-rule", with(n, {{"rule_nat_host", "10.1.1.1/32"}}),
       "-32602 rule_nat_host: Validation error: ip [{\"value\": String(\"10.1.1.1/32\")}]"},
      {"nat: nine positions", "edge-add-nat-rule",
       json::array({edge.edge_id, 160, 1, port, 6, "0.0.0.0/0", "10.0.0.1", 80, "10.0.0.2"}),
       "-32602 invalid length 9, expected struct Params with 10 elements"},
      {"nat: 2^31", "edge-add-nat-rule", with(n, {{"rule_number", 2147483648LL}}),
       "-32602 out of range integral type conversion attempted"},
      // Before the edge is looked for.
      {"fw: the feature off", "edge-add-fw-rule", f, "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"nat: the feature off", "edge-add-nat-rule", n, "-25030 The edge feature has not been enabled",
       {.edge_on = false}},
      {"fw: 99 on no edge", "edge-add-fw-rule", with(f, {{"edge_id", unknown}, {"rule_number", 99}}),
       "-18018 Rule number below 100"},
      {"fw: 32768", "edge-add-fw-rule", with(f, {{"rule_number", 32768}}), "-18019 Rule number above 32767"},
      {"fw: rule_log 2", "edge-add-fw-rule", with(f, {{"rule_log", 2}}), "-18053 Bad rule_log param value"},
      {"fw: source port 65536", "edge-add-fw-rule", with(f, {{"rule_from_port", 65536}}),
       "-18052 Bad rule_from_port param value"},
      {"fw: destination port -1", "edge-add-fw-rule", with(f, {{"rule_dst_port", -1}}),
       "-18047 Bad rule_dst_port param value"},
      {"nat: destination port 70000", "edge-add-nat-rule", with(n, {{"rule_dst_port", 70000}}),
       "-17047 Bad rule_dst_port param value"},
      {"nat: translated port -1", "edge-add-nat-rule", with(n, {{"rule_nat_port", -1}}),
       "-17052 Bad rule_nat_port param value"},
      // The edge and the caller.
      {"fw: no such edge", "edge-add-fw-rule", with(f, {{"edge_id", unknown}}),
       fmt::format("-18050 Edge id {} doesn't exist", unknown)},
      {"nat: no such edge", "edge-add-nat-rule", with(n, {{"edge_id", unknown}}),
       fmt::format("-17050 Edge id {} doesn't exist", unknown)},
      {"fw: another vDC's caller", "edge-add-fw-rule", f, "-403 Access denied",
       {.grants = scoped(1, kOtherVdc), .uid = 38702}},
      {"nat: another owner's caller", "edge-add-nat-rule", n, "-403 Access denied",
       {.grants = scoped(2, 38702), .uid = 38702}},
      // The rule inside its edge.
      {"fw: another edge's port", "edge-add-fw-rule", with(f, {{"rule_ifname", foreign}}),
       "-18022 Bad rule_ifname param value"},
      {"fw: the management port", "edge-add-fw-rule", with(f, {{"rule_ifname", management}}),
       "-18022 Bad rule_ifname param value"},
      {"fw: no port at all", "edge-add-fw-rule", with(f, {{"rule_ifname", 0}}), "-18022 Bad rule_ifname param value"},
      {"nat: another edge's port", "edge-add-nat-rule", with(n, {{"rule_ifname", foreign}}),
       "-17022 Bad rule_ifname param value"},
      {"nat: the management port", "edge-add-nat-rule", with(n, {{"rule_ifname", management}}),
       "-17022 Bad rule_ifname param value"},
      {"fw: a number in use", "edge-add-fw-rule", with(f, {{"rule_number", 150}}),
       fmt::format("-18051 FW rule 150 already exists for edge {}", edge.edge_id)},
      {"nat: a number in use", "edge-add-nat-rule", with(n, {{"rule_number", 150}}),
       fmt::format("-17051 NAT rule 150 already exists for edge {}", edge.edge_id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(Level::Debug);
    EXPECT_EQ(error_text(call(c.method, c.params, c.who)), c.error);
    EXPECT_EQ(filter_rules(edge.edge_id), fw_before);
    EXPECT_EQ(nat_rules(edge.edge_id), nat_before);
    // Cases that name a port of the other edge must not store the rule there either.
    EXPECT_EQ(filter_rules(other.edge_id), "");
    // With the feature off the refusal comes before the method's own code writes a line, so no
    // event may carry a target of the edge methods.
    if (!c.who.edge_on)
      for (const auto& e : capture.events())
        EXPECT_FALSE(e.target.starts_with("nivaro_dedezu_dispatcher::methods::edge")) << e.message;
  }
}

// What the database refuses comes back with its own text, logged; nothing is stored.
TEST_F(EdgeRules, TheDatabasesRefusalIsAnsweredWithItsText) {
  // These params pass the method's own checks and fail only when the row is written, which is a
  // different path from the refusals above.
  const Made edge = make_edge();
  const std::int32_t port = add_port(edge.vm, 5);
  const struct Case {
    const char* method;
    json params;
    int code;
  } cases[] = {
      {"edge-add-fw-rule", with(fw(edge.edge_id, port), {{"rule_from_host", "10.0.0.1/8"}}), -18091},
      {"edge-add-nat-rule", with(nat(edge.edge_id, port), {{"rule_dst_host", "10.1.1.1/24"}}), -17091},
      {"edge-add-nat-rule", nat(edge.edge_id, port, 40000), -17091},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ScopedCapture capture(Level::Debug);
    const auto called = call(c.method, c.params);
    // error() may be read only when the call has failed, so the test stops here if a rule was
    // stored after all.
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    const std::string text = message_of(called.result.error());
    EXPECT_FALSE(text.empty());
    // The log must hold the very text the client got, once, after the prefix "DB error: ". The
    // text is taken from the answer and not written out here, as its wording belongs to the
    // database.
    EXPECT_EQ(capture.with_message("DB error: " + text).size(), 1u) << text;
  }
  // Checked once after the loop, which is enough: the edge began without rules, so a row left by
  // any of the three calls would show.
  EXPECT_EQ(filter_rules(edge.edge_id), "");
  EXPECT_EQ(nat_rules(edge.edge_id), "");
}

TEST_F(EdgeRules, RemovalRefusals) {
  const Made edge = make_edge();
  const std::int32_t port = add_port(edge.vm, 5);
  ASSERT_TRUE(call("edge-add-fw-rule", fw(edge.edge_id, port, 150)).result);
  // Number 10 is fine for a NAT rule, while a filter rule with that number would be below the
  // lowest allowed, 100.
  ASSERT_TRUE(call("edge-add-nat-rule", nat(edge.edge_id, port, 10)).result);
  const std::string unknown = "e3870000-0000-4000-8000-999999999999";
  // Removal has its own codes, such as -18318 where an addition gives -18018. Rule 10 is refused
  // by its number before the table is searched, so the answer is not "not found", and 99 on an
  // unknown edge likewise reports the number and not the edge.
  const struct Case {
    const char* name;
    const char* method;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"fw: three positions", "edge-remove-fw-rule", json::array({edge.edge_id, 150, 1}),
       "-32602 invalid length 3, expected fewer elements in array"},
      {"nat: upper-case digits", "edge-remove-nat-rule", json{{"edge_id", "E3870000-0000-4000-8000-999999999999"},
                                                             {"rule_number", 10}},
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"E3870000-0000-4000-8000-999999999999\")}]"},
      {"fw: the feature off", "edge-remove-fw-rule", json::array({edge.edge_id, 150}),
       "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"fw: a fixed rule", "edge-remove-fw-rule", json::array({edge.edge_id, 10}), "-18318 Rule number below 100"},
      {"fw: 99 on no edge", "edge-remove-fw-rule", json::array({unknown, 99}), "-18318 Rule number below 100"},
      {"fw: 32768", "edge-remove-fw-rule", json::array({edge.edge_id, 32768}), "-18319 Rule number above 32767"},
      {"fw: no such edge", "edge-remove-fw-rule", json::array({unknown, 150}),
       fmt::format("-18320 Edge id {} doesn't exist", unknown)},
      {"nat: no such edge", "edge-remove-nat-rule", json::array({unknown, 10}),
       fmt::format("-18220 Edge id {} doesn't exist", unknown)},
      {"fw: another vDC's caller", "edge-remove-fw-rule", json::array({edge.edge_id, 150}), "-403 Access denied",
       {.grants = scoped(1, kOtherVdc), .uid = 38702}},
      {"nat: another vDC's caller", "edge-remove-nat-rule", json::array({edge.edge_id, 10}), "-403 Access denied",
       {.grants = scoped(1, kOtherVdc), .uid = 38702}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call(c.method, c.params, c.who)), c.error);
    // Comparing the start of the line is enough here, since the edge holds one rule of each kind.
    // If a refused call had removed it, the text would be empty.
    EXPECT_EQ(filter_rules(edge.edge_id).substr(0, 4), "150:");
    EXPECT_EQ(nat_rules(edge.edge_id).substr(0, 3), "10:");
  }
}

// An addition waits for another one to the same edge: a number that other one took while this
// one looked is still refused, never stored twice.
TEST_F(EdgeRules, AnAdditionWaitsForAnotherToTheSameEdge) {
  const Made edge = make_edge();
  const std::int32_t port = add_port(edge.vm, 5);
  // A connection of its own, so that the open transaction below competes with the dispatcher's as
  // a second client's would.
  pqxx::connection holder(db_url());
  pqxx::work other(holder);
  // FOR NO KEY UPDATE conflicts with another lock of the same kind on the row, so a second
  // addition that takes it must wait. It does not conflict with the weaker key-share lock that
  // PostgreSQL's foreign key checks take.
  other.exec(fmt::format("SELECT 1 FROM network.an_edge WHERE id = '{}' FOR NO KEY UPDATE", edge.edge_id));
  // Not committed yet, so other sessions cannot see this rule. An addition that looked now without
  // waiting would find the number 150 free.
  other.exec(fmt::format(
      "INSERT INTO network.edge_filter_rules (edge_id, rule_number, rule_action, rule_direction, rule_ifname, "
      "rule_proto, rule_from_host, rule_from_port, rule_dst_host, rule_dst_port) "
      "VALUES ('{}', 150, 1, 1, {}, 1, '0.0.0.0/0', 0, '0.0.0.0/0', 0)",
      edge.edge_id, port));
  // call does not return while the row is locked, so the commit that frees it has to come from
  // another thread.
  std::thread release([&] {
    pqxx::connection watcher(db_url());
    // At most 2000 rounds with a pause of 10 ms, about 20 seconds and the time of the queries.
    // After that the commit comes anyway, so a call that never waits cannot hang the test.
    for (int i = 0; i < 2000; ++i) {
      // Made anew in each round, because a connection can have only one transaction object at a
      // time and the old one must be gone before the next.
      pqxx::nontransaction q(watcher);
      // Counts any session of this database that waits for a lock, so another test running on the
      // same database at that moment could end the wait too early.
      if (q.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'")
              [0][0]
                  .as<int>() >= 1)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only now does the rule become visible and the lock go, so the waiting addition goes on and
    // must find the number taken.
    other.commit();
  });
  const auto called = call("edge-add-fw-rule", fw(edge.edge_id, port, 150));
  // Joined before the first check, because destroying a thread that can still be joined ends the
  // whole program.
  release.join();
  EXPECT_EQ(error_text(called), fmt::format("-18051 FW rule 150 already exists for edge {}", edge.edge_id));
  EXPECT_EQ(filter_rules(edge.edge_id), fmt::format("150:{}:0.0.0.0/0:0:0.0.0.0/0:0:null", port));
}

TEST_F(EdgeRules, ACallerScopedToTheEdgesVdcOrOwnerChangesItsRules) {
  // The first grant covers the edge's vDC and the second its owner. The uid is the one refused in
  // the tests above with a foreign scope, so it is the grant that lets the caller in. Each round
  // makes a new edge, and its rules are added and removed under the same grant.
  for (const auto& grants : {scoped(1, kVdc), scoped(2, kOwner)}) {
    const Made edge = make_edge();
    const std::int32_t port = add_port(edge.vm, 5);
    ASSERT_TRUE(call("edge-add-fw-rule", fw(edge.edge_id, port), {.grants = grants, .uid = 38702}).result);
    ASSERT_TRUE(call("edge-add-nat-rule", nat(edge.edge_id, port), {.grants = grants, .uid = 38702}).result);
    ASSERT_TRUE(call("edge-remove-fw-rule", json::array({edge.edge_id, 150}), {.grants = grants, .uid = 38702}).result);
    ASSERT_TRUE(call("edge-remove-nat-rule", json::array({edge.edge_id, 120}), {.grants = grants, .uid = 38702}).result);
    // The two texts are joined, so the result is empty only when both tables hold nothing for the
    // edge.
    EXPECT_EQ(filter_rules(edge.edge_id) + nat_rules(edge.edge_id), "");
  }
}

}  // namespace
}  // namespace edge_rules_test
