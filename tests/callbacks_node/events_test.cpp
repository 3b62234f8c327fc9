// The node-side events: the journal (once per id, never in the way), the routing by exact method,
// the link, LACP and ZFS updates, the security events of the nodes' operating systems and
// integrity checks, who may report a link (a known node the broker agrees with), and events
// through the broker and the real sequential consumer loop.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace nodeside_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using ndd::core::security::SecurityEventType;

// Hands node events to the NS event handler and checks the journal, the link, LACP and pool rows,
// the security events and the log lines that follow. Most tests call the handler through
// deliver_ns_event; the last one publishes to the queue and lets the consumer loop take the
// messages. Rows that the events change are made by the tests under unique names or guids, so one
// case does not see another's. The random id made here keeps an event from being taken for one
// already journalled.
std::string fresh_id() { return ndd::core::Uuid::random_v4().to_string(); }

// The level has to match exactly, so an ERROR line does not pass for an expected WARN. The prefix
// leaves room for endings that vary, such as ids or a parser's message.
bool has_line(const ScopedCapture& capture, Level level, std::string_view start) {
  for (const auto& e : capture.events())
    if (e.level == level && e.message.starts_with(start)) return true;
  return false;
}

class NsEventTest : public NsReplyTest {
 protected:
  // A physical link of node(0) of the test's own, at status 0.
  static std::string link(std::size_t n = 0) {
    // Status 0 is a value that neither "active" (2) nor "no carrier" (1) writes, so a link still
    // at 0 was left alone. The unique name keeps the links of different cases apart.
    const std::string name = nivaro_test::unique_name("igb");
    exec(fmt::format("INSERT INTO network.physical_link (node, name, mac, status) VALUES ({}, '{}', "
                     "'02:00:00:00:00:01', 0)",
                     node(n).id, name));
    return name;
  }
  static std::string link_status(std::size_t n, const std::string& name) {
    return scalar(fmt::format("SELECT status FROM network.physical_link WHERE node = {} AND name = '{}'", node(n).id,
                              name));
  }
  // The node id is taken as JSON, not as a number, so that a case can send it as integer, text,
  // fraction or null.
  static json ifnet(const std::string& id, json node_id, const std::string& iface, const std::string& status) {
    return json{{"id", id},
                {"method", "devd-ifnet-event"},
                {"params", {{"nodeId", std::move(node_id)}, {"iface", iface}, {"status", status}}}};
  }
};

// An event with a UUID id is journalled once, whole; a second arrival is logged and applied again.
TEST_F(NsEventTest, JournalsAnEventOnceAndAppliesItEveryTime) {
  const auto name = link();
  const auto id = fresh_id();
  const json event = ifnet(id, std::to_string(node(0).id), name, "active");
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver_ns_event(event));
  EXPECT_EQ(link_status(0, name), "2");
  EXPECT_EQ(scalar(fmt::format("SELECT method FROM node.devd_events WHERE id = '{}'", id)), "devd-ifnet-event");
  // Compared as parsed JSON, because jsonb does not keep the order of keys or the spacing of the
  // text that was sent.
  EXPECT_EQ(json::parse(scalar(fmt::format("SELECT params FROM node.devd_events WHERE id = '{}'", id))), event)
      << "the journal keeps the whole event, id and method too";
  EXPECT_TRUE(capture.with_message(fmt::format("NS_EVENT: devd event already journaled, id={} method=devd-ifnet-event",
                                               id))
                  .empty());

  // Puts the link back to 0. Without this the 2 left by the first delivery would hide that the
  // second one had done nothing.
  exec(fmt::format("UPDATE network.physical_link SET status = 0 WHERE name = '{}'", name));
  ASSERT_TRUE(deliver_ns_event(event));
  EXPECT_EQ(link_status(0, name), "2") << "applied again";
  // One capture spans both deliveries, so a count of one, after none following the first, puts the
  // line at the second arrival.
  EXPECT_EQ(capture.with_message(fmt::format("NS_EVENT: devd event already journaled, id={} method=devd-ifnet-event",
                                             id))
                .size(),
            1u);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM node.devd_events WHERE id = '{}'", id)), "1");
}

// What the intake does with each kind of body: journalled or not, applied or not, and its line.
TEST_F(NsEventTest, WhatTheIntakeDoesWithEachBody) {
  struct Case {
    const char* name;
    // A function and not a text, since the body has to name the link that the loop below creates
    // for the case.
    std::function<std::string(const std::string& link)> body;
    bool applied;  // the link goes to status 2
    Level level;
    std::string line;  // prefix; empty: no WARN or ERROR at all
  };
  // The lambdas in the table refer to this string, so it has to outlive them.
  const auto node0 = std::to_string(node(0).id);
  // An unusable id costs the journal entry but not the update: with a number, a text that is no
  // UUID or no id at all the link still goes to 2. Arrays and strings are valid JSON without a
  // method, hence the empty "method=" in their line. The 200 nested brackets are well-formed too,
  // but are refused as bad JSON for their depth.
  const std::vector<Case> cases = {
      {"id is a number", [&](const std::string& l) {
         auto e = ifnet("", node0, l, "active");
         e["id"] = 17;
         return e.dump();
       }, true, Level::Warn, "NS_EVENT: event without a usable id, method=devd-ifnet-event, not journaled"},
      {"id is no UUID", [&](const std::string& l) { return ifnet("event-1", node0, l, "active").dump(); }, true,
       Level::Warn, "NS_EVENT: event without a usable id, method=devd-ifnet-event, not journaled"},
      {"no id", [&](const std::string& l) {
         auto e = ifnet("", node0, l, "active");
         e.erase("id");
         return e.dump();
       }, true, Level::Warn, "NS_EVENT: event without a usable id, method=devd-ifnet-event, not journaled"},
      {"a JSON array", [](const std::string&) { return std::string(R"([1,2])"); }, false, Level::Warn,
       "NS_EVENT: event without a usable id, method=, not journaled"},
      {"a JSON string", [](const std::string&) { return std::string(R"("devd-ifnet-event")"); }, false, Level::Warn,
       "NS_EVENT: event without a usable id, method=, not journaled"},
      {"not JSON", [](const std::string&) { return std::string("{nope"); }, false, Level::Error,
       "NS_EVENT: Bad JSON"},
      {"not UTF-8", [](const std::string&) { return std::string("{\"id\":\"\xff\"}"); }, false, Level::Error,
       "NS_EVENT: invalid UTF-8 payload"},
      {"nested too deep", [](const std::string&) { return std::string(200, '[') + std::string(200, ']'); }, false,
       Level::Error, "NS_EVENT: Bad JSON"},
      {"method in another case", [&](const std::string& l) {
         // The method is compared exactly: one capital letter or a blank at the end makes it
         // unknown. Such an event changes nothing and causes no warning, and the level given for
         // the case is then not looked at.
         auto e = ifnet(fresh_id(), node0, l, "active");
         e["method"] = "Devd-ifnet-event";
         return e.dump();
       }, false, Level::Warn, ""},
      {"method with a blank", [&](const std::string& l) {
         auto e = ifnet(fresh_id(), node0, l, "active");
         e["method"] = "devd-ifnet-event ";
         return e.dump();
       }, false, Level::Warn, ""},
      {"journal refuses the event", [&](const std::string& l) {
         // jsonb takes no NUL character: the journal write fails, the event is applied all the same.
         auto e = ifnet(fresh_id(), node0, l, "active");
         // The length is given because a string built from the literal alone would end at the NUL
         // and the journal would have nothing to refuse.
         e["params"]["note"] = std::string("a\0b", 3);
         return e.dump();
       }, true, Level::Warn, "NS_EVENT: devd journal write failed, id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = link();
    ScopedCapture capture(Level::Debug);
    // Success in each case, for unreadable bodies as well: they are logged and not handed back as
    // failures.
    ASSERT_TRUE(deliver_ns_event(c.body(name)));
    EXPECT_EQ(link_status(0, name), c.applied ? "2" : "0");
    if (c.line.empty()) {
      // The capture starts at Debug, so ordinary lines may be there; just those of WARN and above
      // are ruled out.
      for (const auto& e : capture.events()) EXPECT_LT(e.level, Level::Warn) << e.message;
    } else {
      EXPECT_TRUE(has_line(capture, c.level, c.line)) << c.line;
    }
  }
}

// Without the main pool an event is neither journalled nor applied, a security event included.
TEST_F(NsEventTest, WithoutTheMainPoolNothingIsApplied) {
  // A reference to the pool that the whole suite uses, so the change reaches the handler and has
  // to be undone. The copy in kept holds the real pool meanwhile.
  auto& pool = services().postgres;
  const auto kept = pool;
  pool = ndd::db::PgPool(nullptr);
  const auto r = deliver_ns_event(json{{"id", fresh_id()}, {"method", "os.boot"}, {"params", {{"reason", "power"}}}});
  // Put back before the first assertion: a failing ASSERT leaves the test at once, and the tests
  // after it would run without a pool.
  pool = kept;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: PostgreSQL pool not initialized");
  // os.boot normally adds an entry to the security log, as a later test shows. The check wants no
  // entry at all, so the log has to be empty when this test starts.
  EXPECT_TRUE(security_events().empty());
}

// A link's carrier: "active" is 2, "no carrier" 1, any other status nothing; the node id as a
// JSON integer or a text of digits, anything else is a missing node id.
TEST_F(NsEventTest, LinkStateByStatusAndNodeId) {
  struct Case {
    const char* name;
    json node_id;
    const char* status;
    const char* after;
    bool updated_line;
    const char* error;  // the ERROR line, or null
  };
  // A leading plus is accepted in a text id, while a leading blank makes it count as missing. An
  // unknown status such as "down" or "Active" is no error: the row stays as it is and no update
  // line appears.
  const Case cases[] = {
      {"active, id as text", std::to_string(node(0).id), "active", "2", true, nullptr},
      {"no carrier, id as integer", node(0).id, "no carrier", "1", true, nullptr},
      {"id with a plus", "+" + std::to_string(node(0).id), "active", "2", true, nullptr},
      {"other status", node(0).id, "down", "0", false, nullptr},
      {"status in another case", node(0).id, "Active", "0", false, nullptr},
      {"id a fraction", 1.5, "active", "0", false, "devd-ifnet-event: missing nodeId"},
      {"id with a blank", " " + std::to_string(node(0).id), "active", "0", false, "devd-ifnet-event: missing nodeId"},
      {"id missing", nullptr, "active", "0", false, "devd-ifnet-event: missing nodeId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = link();
    json event = ifnet(fresh_id(), c.node_id, name, c.status);
    // The null in the table means that the key is absent, so it is taken out of the event and not
    // sent as a JSON null.
    if (c.node_id.is_null()) event["params"].erase("nodeId");
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver_ns_event(event));
    EXPECT_EQ(link_status(0, name), c.after);
    EXPECT_EQ(has_line(capture, Level::Debug, "Updated status=="), c.updated_line);
    // The event is logged whole at Debug, whether it leads to an update or to an error.
    EXPECT_EQ(capture.with_message(fmt::format("devd-ifnet-event: {}", event.dump())).size(), 1u);
    if (c.error) EXPECT_EQ(capture.with_message(c.error).size(), 1u);
    // An update stamps last_seen along with the status; link() leaves that column unset, so a
    // value there comes from the event.
    if (c.updated_line)
      EXPECT_EQ(scalar(fmt::format("SELECT last_seen IS NOT NULL FROM network.physical_link WHERE name = '{}'", name)),
                "t");
  }
}

// A link or port is reported only by its own node: one the cluster knows, and the broker-validated
// user, when the message names one, is that node's.
TEST_F(NsEventTest, OnlyTheNodeItselfReportsItsLinks) {
  struct Case {
    const char* name;
    std::int32_t node_id;
    std::optional<std::string> user_id;
    std::string refusal;  // empty: applied
  };
  // With no user in the message the node's existence is all that is checked. When there is one, it
  // must equal the hostname of the node reported, so neither another node nor the agents' shared
  // login may speak for node(0).
  const std::vector<Case> cases = {
      {"no user", node(0).id, std::nullopt, ""},
      {"its own user", node(0).id, node(0).hostname, ""},
      {"unknown node", unused_node_id(), std::nullopt, fmt::format("no node has id {}", unused_node_id())},
      {"another node's user", node(0).id, node(1).hostname,
       fmt::format("user {} is not the agent of node {} ({})", node(1).hostname, node(0).id, node(0).hostname)},
      {"the agents' shared login", node(0).id, agent_user(),
       fmt::format("user {} is not the agent of node {} ({})", agent_user(), node(0).id, node(0).hostname)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = link();
    // link() made the row for node(0). The unknown node needs a row of its own, or an event
    // applied by mistake would have nothing to change and go unnoticed. For the cases of node(0)
    // the row exists already, which ON CONFLICT passes over.
    exec(fmt::format("INSERT INTO network.physical_link (node, name, mac, status) VALUES ({}, '{}', "
                     "'02:00:00:00:00:02', 0) ON CONFLICT DO NOTHING",
                     c.node_id, name));
    const std::string lagg = nivaro_test::unique_name("lagg");
    // The three flags are not given and start as NULL, which scalar() reads as an empty string.
    // The refused cases expect exactly that, so even a "false" written to the port would show.
    exec(fmt::format("INSERT INTO network.lagg_port (node, lagg, name) VALUES ({}, '{}', 'igb9')", c.node_id, lagg));
    ScopedCapture capture(Level::Warn);
    ASSERT_TRUE(deliver_ns_event(ifnet(fresh_id(), c.node_id, name, "active"), c.user_id));
    // The LACP event goes out with the same node and user as the link event, since both methods
    // are held to the same rule.
    ASSERT_TRUE(deliver_ns_event(json{{"id", fresh_id()},
                                      {"method", "devd-lacp-event"},
                                      {"params", {{"nodeId", c.node_id}, {"iface", lagg}, {"port", "igb9"},
                                                  {"flags", "<ACTIVE>"}}}},
                                 c.user_id));
    const auto status = scalar(fmt::format("SELECT status FROM network.physical_link WHERE node = {} AND name = '{}'",
                                           c.node_id, name));
    const auto active = scalar(fmt::format("SELECT flag_active FROM network.lagg_port WHERE lagg = '{}'", lagg));
    if (c.refusal.empty()) {
      EXPECT_EQ(status, "2");
      EXPECT_EQ(active, "t");
      // An accepted event must pass without any warning, so the refusal lines below are expected
      // of the refused cases alone.
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    EXPECT_EQ(status, "0");
    EXPECT_EQ(active, "");
    for (const char* method : {"devd-ifnet-event", "devd-lacp-event"}) {
      // A message without a user shows as "-" here, as in the case of the unknown node. Each of
      // the two events leaves its own line, beginning with its method.
      const auto line = fmt::format("{}: event refused node_id={} user_id={}: {}", method, c.node_id,
                                    c.user_id.value_or("-"), c.refusal);
      EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
    }
  }
}

// The three LACP flags from the "<...>" list of the flags text, exact upper-case words; all three
// are written on every event.
TEST_F(NsEventTest, LacpFlagsFromTheBracketedList) {
  struct Case {
    const char* flags;
    const char* active;
    const char* collecting;
    const char* distributing;
  };
  // Text before the bracket, such as "flags=1c", is ignored, and words outside brackets do not
  // count. In the last case a closing bracket comes before the opening one, and then not even the
  // bracketed COLLECTING is taken.
  const Case cases[] = {
      {"flags=1c<ACTIVE,COLLECTING>", "t", "t", "f"},
      {"<ACTIVE,COLLECTING,DISTRIBUTING>", "t", "t", "t"},
      {"<active,COLLECTING>", "f", "t", "f"},
      {"", "f", "f", "f"},
      {"ACTIVE,COLLECTING", "f", "f", "f"},
      {">ACTIVE<COLLECTING>", "f", "f", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string lagg = nivaro_test::unique_name("lagg");
    // All three flags start as true, so a "false" afterwards was written by the event and is no
    // leftover default.
    exec(fmt::format("INSERT INTO network.lagg_port (node, lagg, name, flag_active, flag_collecting, "
                     "flag_distributing) VALUES ({}, '{}', 'igb1', true, true, true)",
                     node(1).id, lagg));
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver_ns_event(json{{"id", fresh_id()},
                                      {"method", "devd-lacp-event"},
                                      {"params", {{"nodeId", std::to_string(node(1).id)}, {"iface", lagg},
                                                  {"port", "igb1"}, {"flags", c.flags}}}}));
    // Cast to text, a boolean reads "true" or "false" and not "t" or "f". For "t", "t", "f" the
    // expected string is "truetruefalsetrue", the last part saying that last_seen was set.
    EXPECT_EQ(scalar(fmt::format("SELECT flag_active::text || flag_collecting::text || flag_distributing::text || "
                                 "(last_seen IS NOT NULL)::text FROM network.lagg_port WHERE lagg = '{}'",
                                 lagg)),
              fmt::format("{}{}{}true", c.active[0] == 't' ? "true" : "false", c.collecting[0] == 't' ? "true" : "false",
                          c.distributing[0] == 't' ? "true" : "false"));
    // The comparisons give booleans, which fmt prints as words, so the line reads "Updated
    // status==true/true/false of laggport igb1" for the first case.
    EXPECT_EQ(capture
                  .with_message(fmt::format("Updated status=={}/{}/{} of laggport igb1 of lagg {} at node_id=={}",
                                            c.active[0] == 't', c.collecting[0] == 't', c.distributing[0] == 't', lagg,
                                            node(1).id))
                  .size(),
              1u);
  }
}

// A pool's scrub and resilver marks by the event's class; the guid as a JSON number or a text.
TEST_F(NsEventTest, ZfsScrubAndResilverMarks) {
  struct Case {
    const char* name;
    json pool_guid;  // "{guid}" is the pool's guid text, a number is the guid itself
    const char* cls;
    const char* scrubbing;
    const char* resilvering;
    const char* error;  // ERROR line prefix, or null
  };
  // The class must match as a whole: with "x." in front of it scrub_start marks nothing and is no
  // error either. A guid that is no number is one, and the pool made for that case stays unmarked.
  const Case cases[] = {
      {"scrub start, guid as text", "{guid}", "sysevent.fs.zfs.scrub_start", "t", "f", nullptr},
      {"scrub paused, guid as number", 0, "sysevent.fs.zfs.scrub_paused", "f", "f", nullptr},
      {"scrub resume", "{guid}", "sysevent.fs.zfs.scrub_resume", "t", "f", nullptr},
      {"scrub finish", "{guid}", "sysevent.fs.zfs.scrub_finish", "f", "f", nullptr},
      {"resilver start", 0, "sysevent.fs.zfs.resilver_start", "f", "t", nullptr},
      {"resilver paused", "{guid}", "sysevent.fs.zfs.resilver_paused", "f", "f", nullptr},
      {"scrub abort", "{guid}", "sysevent.fs.zfs.scrub_abort", "f", "f", nullptr},
      {"class with a prefix", "{guid}", "x.sysevent.fs.zfs.scrub_start", "f", "f", nullptr},
      {"guid not a number", "abc", "sysevent.fs.zfs.scrub_start", "f", "f", "pool abc update error: Invalid pool_guid 'abc': "},
  };
  // Guids above 18 * 10^18 do not fit a signed 64-bit integer, whose limit is about 9.2 * 10^18,
  // but stay below the unsigned one of about 18.4 * 10^18. A parse or bind as signed would
  // therefore fail here. The step of 100 per node id leaves room for the nine cases.
  std::uint64_t next = 18000000000000000000ull + static_cast<std::uint64_t>(node(0).id) * 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t guid = ++next;
    exec(fmt::format("INSERT INTO storage.pool (guid, name, disks, redundancy, scrubbing, resilvering) VALUES ({}, "
                     "'zp{}', 2, 1, false, false)",
                     guid, guid));
    json pool_guid = c.pool_guid;
    // Fills in the placeholders, since the guid is known only inside the loop: "{guid}" becomes
    // its text and 0 the number itself. "abc" matches neither and is sent as it stands.
    if (pool_guid == "{guid}") pool_guid = std::to_string(guid);
    if (pool_guid == 0) pool_guid = guid;
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver_ns_event(json{{"id", fresh_id()},
                                      {"method", "devd-zfs-event"},
                                      {"params", {{"class", c.cls}, {"pool_guid", pool_guid}}}}));
    // Both marks are read in each case, so a scrub event that touched the resilver mark, or the
    // reverse, would be found.
    EXPECT_EQ(scalar(fmt::format("SELECT scrubbing FROM storage.pool WHERE guid = {}", guid)), c.scrubbing);
    EXPECT_EQ(scalar(fmt::format("SELECT resilvering FROM storage.pool WHERE guid = {}", guid)), c.resilvering);
    if (c.error)
      EXPECT_TRUE(has_line(capture, Level::Error, c.error));
    else
      for (const auto& e : capture.events()) EXPECT_LT(e.level, Level::Warn) << e.message;
  }
}

// The nodes' operating-system and integrity events in the security event log: the method is the
// type, the listed keys present and not null are the details, a text "node_address" is the
// remote address.
TEST_F(NsEventTest, SecurityEventsOfTheNodes) {
  struct Case {
    const char* method;
    std::optional<json> params;
    SecurityEventType type;
    const char* result;
    std::optional<json> details;
    std::optional<std::string> remote;
  };
  // Keys outside the list for an event, such as "other", are left out, and so is a null source_ip.
  // The numeric node_address of os.ssh_login_success gives no remote address. Where nothing is
  // left, as with empty params, the details are absent and not an empty object.
  const std::vector<Case> cases = {
      {"os.kernel_panic", json{{"panic_reason", "trap 12"}, {"node_address", "10.1.1.5"}, {"other", 1}},
       SecurityEventType::OsKernelPanic, "failure", json{{"panic_reason", "trap 12"}, {"node_address", "10.1.1.5"}},
       "10.1.1.5"},
      {"os.ssh_login_failure", std::nullopt, SecurityEventType::OsSshLoginFailure, "failure", std::nullopt,
       std::nullopt},
      {"os.ssh_login_success", json{{"username", "root"}, {"source_ip", nullptr}, {"node_address", 7}},
       SecurityEventType::OsSshLoginSuccess, "success", json{{"username", "root"}}, std::nullopt},
      {"os.boot", json{{"reason", "power"}, {"boot_time", 1700000000}}, SecurityEventType::OsBoot, "success",
       json{{"reason", "power"}, {"boot_time", 1700000000}}, std::nullopt},
      {"os.shutdown_unclean", json{{"reason", json::array({1, 2})}}, SecurityEventType::OsShutdownUnclean, "failure",
       json{{"reason", json::array({1, 2})}}, std::nullopt},
      {"os.sysctl_changed", json{{"name", "kern.x"}, {"actor", "root"}}, SecurityEventType::OsSysctlChanged, "success",
       json{{"name", "kern.x"}, {"actor", "root"}}, std::nullopt},
      {"os.user_local_deleted", json{{"username", "bob"}}, SecurityEventType::OsUserLocalDeleted, "success",
       json{{"username", "bob"}}, std::nullopt},
      {"integrity.check_passed", json{{"checksum_algorithm", "sha256"}}, SecurityEventType::IntegrityCheckPassed,
       "success", json{{"checksum_algorithm", "sha256"}}, std::nullopt},
      {"integrity.file_violation",
       json{{"file_path", "/etc/rc.conf"}, {"details", {{"expected", "a"}}}, {"broken_at_id", 4},
            {"node_address", "fd00::5"}},
       SecurityEventType::IntegrityFileViolation, "failure",
       json{{"file_path", "/etc/rc.conf"}, {"details", {{"expected", "a"}}}, {"broken_at_id", 4},
            {"node_address", "fd00::5"}},
       "fd00::5"},
      {"integrity.vm_config_violation", json::object(), SecurityEventType::IntegrityVmConfigViolation, "failure",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json event = {{"id", fresh_id()}, {"method", c.method}};
    // Without params in the case the key itself is left out of the event, which must still be
    // recorded.
    if (c.params) event["params"] = *c.params;
    const auto before = security_events().size();
    ASSERT_TRUE(deliver_ns_event(event));
    const auto events = security_events();
    // Exactly one more entry than before; this also makes sure that back() below is the entry of
    // this case.
    ASSERT_EQ(events.size(), before + 1);
    const auto& e = events.back();
    EXPECT_EQ(e.event_type, c.type);
    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.details, c.details);
    EXPECT_EQ(e.remote_ip, c.remote);
    // The event comes from a node and not from a request of some user, so user, object and request
    // stay unset.
    EXPECT_FALSE(e.user_id);
    EXPECT_FALSE(e.object_type);
    EXPECT_FALSE(e.request_id);
  }
  // An event type the log does not know, and the disk events (not routed here), record nothing.
  const auto before = security_events().size();
  for (const char* method : {"os.reboot", "disk-create-event", "integrity.unknown"})
    ASSERT_TRUE(deliver_ns_event(json{{"id", fresh_id()}, {"method", method}, {"params", json::object()}}));
  EXPECT_EQ(security_events().size(), before);
}

// As the service runs them: events published to the queue, taken by the sequential loop one at a
// time in arrival order under the "callback" span of the events, the broker-validated user of the
// publisher (the agents' shared login) refused for a node's link.
TEST_F(NsEventTest, EventsThroughTheBrokerAndTheSequentialLoop) {
  const auto name = link();
  const auto node0 = std::to_string(node(0).id);
  ScopedCapture capture(Level::Debug);
  // The count has to equal the number of events published in the lambda: the loop is to handle
  // three messages, and handled holds them in the order they were taken.
  const auto handled = through_consumer(nivaro_test::NsQueue::Event, 3, [&]() -> boost::asio::awaitable<void> {
    nivaro_rabbitmq::Properties plain;
    plain.content_type = "application/json";
    EXPECT_TRUE(co_await publish_to(nivaro_test::NsQueue::Event, plain, ifnet(fresh_id(), node0, name, "active").dump()));
    EXPECT_TRUE(co_await publish_to(nivaro_test::NsQueue::Event, plain,
                                    ifnet(fresh_id(), node0, name, "no carrier").dump()));
    // The user named has to be the one the publishing connection logged in with, or the broker
    // would refuse the message before the handler saw it.
    auto vouched = plain;
    vouched.user_id = agent_user();
    EXPECT_TRUE(co_await publish_to(nivaro_test::NsQueue::Event, vouched,
                                    ifnet(fresh_id(), node0, name, "active").dump()));
  });
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[2].user_id, agent_user());
  // The order shows in the value: "active" and then "no carrier" leaves 1, the other way round
  // would leave 2. The third event asks for "active" again, so had it been accepted the link would
  // be at 2 as well.
  EXPECT_EQ(link_status(0, name), "1") << "applied in order; the third was refused";
  EXPECT_TRUE(has_line(capture, Level::Warn, "devd-ifnet-event: event refused node_id="));
  // Guards the loop below: if no line matched, its checks would never run and the test would pass
  // without having seen a span.
  bool spanned = false;
  for (const auto& e : capture.events()) {
    // The brace picks the lines that log the event whole and leaves out the refusal line, which
    // starts with the same method.
    if (!e.message.starts_with("devd-ifnet-event: {")) continue;
    // ASSERT and not EXPECT, because the lines after it read through the span and must not run
    // when there is none.
    ASSERT_TRUE(e.span);
    EXPECT_EQ(e.span->name, "callback");
    EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(e.span->field("rpc_id")), "event");
    EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(e.span->field("callback")), "ns_event");
    spanned = true;
  }
  EXPECT_TRUE(spanned);
}

}  // namespace
}  // namespace nodeside_test
