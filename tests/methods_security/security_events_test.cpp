// The security event methods end to end through the router on a migrated database: the list with
// its filters and pages, one event, acknowledgements and the critical count, the file export and
// the refusals. The fixture's security pool is the migrated database itself.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/blocking_pool.hpp"
#include "export_fs/handle.hpp"
#include "router/router_fixture.hpp"
#include "support/env.hpp"

namespace methods_security_test {
namespace {

namespace fs = std::filesystem;
using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// These ids repeat the numbers written in the SQL of SetUpTestSuite and in some queries of the
// tests, so a change here has to be made there too.
constexpr std::int32_t kAuditor = 831;  // the log's privileges, unrestricted
constexpr std::int32_t kOther = 832;    // the same, unrestricted
constexpr std::int32_t kFresh = 833;    // the same, unrestricted, acknowledges nothing at first
constexpr std::int32_t kTenant = 834;   // the same privileges, within vDC 1 only

// The tests share one set of six events, ids 1 to 5 and 10, and several expect exactly that total.
// A test that adds events therefore has to delete them before it ends. Events 3, 4 and 5, with
// severities 0, 2 and 1, are the critical ones.
class SecurityEvents : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    // The rows are chosen for their edges: a time with a fraction, details with quotes and a
    // comma, names that start like a spreadsheet formula, NULL columns, an address with and
    // without a mask, and the id 10, which sorts before 4 as text. The acknowledgements give event
    // 4 to one user and event 3 to another. User 834 has the same privileges, but with a scope
    // value attached to the role.
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (9010, 1), (9011, 1), (9012, 1)
        ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (983, 'log reader'), (984, 'tenant log reader');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
        (983, 9010), (983, 9011), (983, 9012), (984, 9010), (984, 9011), (984, 9012);
      INSERT INTO management.an_user (id, name, active) VALUES
        (831, 'auditor', true), (832, 'other', true), (833, 'fresh', true), (834, 'tenant', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (831, 983), (832, 983), (833, 983), (834, 984);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (834, 984, 1, 1);
      INSERT INTO security.security_event_log (id, event_uuid, ts, event_type, category_id, severity_id, user_id,
          username, object_type, object_id, object_name, result, details, remote_ip, request_id, record_hash) VALUES
        (1, '00000000-0000-4000-8000-000000000001', to_timestamp(1700000000.75), 'auth.login.success', 1, 6, 5,
         'alice', 'user', '5', 'alice', 'success', '{"b":1,"a":"x,\"y\""}', '192.168.1.10',
         'aaaaaaaa-0000-4000-8000-000000000001', 'h1'),
        (2, '00000000-0000-4000-8000-000000000002', to_timestamp(1700000100), 'auth.login.failure', 1, 4, NULL,
         '=HYPERLINK("x")', NULL, NULL, '-2+3', 'failure', NULL, NULL, NULL, 'h2'),
        (3, '00000000-0000-4000-8000-000000000003', to_timestamp(1700000200), 'integrity.log_chain_broken', 6, 0,
         NULL, NULL, 'log', NULL, NULL, 'failure', '{"broken_at_id":2}', '10.0.0.0/24', NULL, 'h3'),
        (4, '00000000-0000-4000-8000-000000000004', to_timestamp(1700000300), 'role.assigned', 4, 2, 7, 'bob',
         'role', '9', '@admin', 'success', NULL, NULL, NULL, 'h4'),
        (5, '00000000-0000-4000-8000-000000000005', to_timestamp(1700000400), 'vm.started', 2, 1, 7, 'bob', 'vm',
         '12', 'web', 'success', NULL, NULL, NULL, 'h5'),
        (10, '00000000-0000-4000-8000-000000000010', to_timestamp(1700000500), 'config.security_settings_changed',
         3, 5, 7, 'bob', 'settings', NULL, NULL, 'success', '[]', NULL, NULL, 'h10');
      INSERT INTO security.security_event_ack (user_id, event_id) VALUES (831, 4), (832, 3);
    )");
  }

  // Sends the request through the router, so the access check and the parsing of parameters are
  // part of each test. Without params the request has none at all.
  static router_test::RouteOutcome call(const char* method, std::optional<json> params = {},
                                        std::int32_t uid = kAuditor) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // Checks the envelope and returns only the data. A failed call is recorded and gives null, which
  // the callers' later assertions or at() calls do not accept.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  // Turns the error into the reply a client would see, which needs the id of the request. If the
  // call succeeds, its result is printed and code 0 is returned, which no case expects.
  static std::pair<int, std::string> refusal(const char* method, std::optional<json> params,
                                             std::int32_t uid = kAuditor) {
    auto request = JsonRpcRequest::create(method, std::move(params));
    auto out = route(request, caller(uid));
    EXPECT_FALSE(out) << (out ? out->result->dump() : "");
    if (out) return {0, ""};
    const auto reply = out.error().to_jsonrpc_response(request.id);
    return {reply.code, reply.message.value_or("")};
  }
  // Keeps the order of the reply, so comparing the result with a list checks sorting too.
  static std::vector<std::int64_t> ids(const json& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.at("id").get<std::int64_t>());
    return out;
  }
};

TEST_F(SecurityEvents, ListFiltersAndPages) {
  using Ids = std::vector<std::int64_t>;
  // The ids are the expected page in order, and total counts the matches before paging: limit 2
  // with offset 1 gives {5, 4} out of 6, and offset 100 gives an empty page, still out of 6. Both
  // date bounds are inclusive, as 1700000100 to 1700000300 returns 2, 3 and 4, while reversed
  // bounds match nothing and are no error. The positional form has twelve places, with the
  // category fourth, the result eighth and the sort order last.
  const struct {
    json params;
    Ids ids;
    std::int64_t total;
  } cases[] = {
      {nullptr, {10, 5, 4, 3, 2, 1}, 6},
      {{{"sort_order", "asc"}, {"limit", 1}}, {1}, 6},
      {{{"limit", 2}, {"offset", 1}}, {5, 4}, 6},
      {{{"offset", 100}}, {}, 6},
      {{{"category", "auth"}}, {2, 1}, 2},
      {{{"category", {"auth"}}}, {2, 1}, 2},
      {{{"category", {"auth", "integrity"}}, {"sort_order", "desc"}}, {3, 2, 1}, 3},
      {{{"severity", {"emergency", "alert", "critical"}}}, {5, 4, 3}, 3},
      {{{"user_id", 5}}, {1}, 1},
      {{{"event_type", "auth.login.success"}}, {1}, 1},
      {{{"result", "failure"}}, {3, 2}, 2},
      {{{"result", "FAILURE"}}, {}, 0},
      {{{"acknowledged", true}}, {4}, 1},
      {{{"acknowledged", false}}, {10, 5, 3, 2, 1}, 5},  // 3 is acknowledged by another user only
      {{{"date_from", 1700000100}, {"date_to", 1700000300}}, {4, 3, 2}, 3},
      {{{"date_from", 1700000300}, {"date_to", 1700000100}}, {}, 0},
      {{{"severity", "info"}, {"category", "auth"}, {"user_id", 5}, {"unknown", 1}}, {1}, 1},
      {json::array({nullptr, nullptr, nullptr, "auth", nullptr, nullptr, nullptr, "failure", nullptr, 5, 0, "asc"}),
       {2},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json d = data(call("security-event-list", c.params));
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(ids(d.at("events")), c.ids);
    // count is the size of this page, total_count the number of matches behind it.
    EXPECT_EQ(d.at("count"), c.ids.size());
    EXPECT_EQ(d.at("total_count"), c.total);
    // For this caller only event 4 is acknowledged. Event 3 must show false, because its
    // acknowledgement belongs to another user.
    for (const auto& e : d.at("events")) EXPECT_EQ(e.at("acknowledged"), e.at("id") == 4) << e.dump();
  }
}

// Compares the whole text of an event, which fixes the rendering of each field. The time
// 1700000000.75 is cut to 1700000000, not rounded up, the plain address gains "/32", and the
// details come back as JSON with sorted keys, "a" before "b".
TEST_F(SecurityEvents, ListRendersEventsAndTheKeyedForm) {
  const json d = data(call("security-event-list", json{{"sort_order", "asc"}, {"limit", 1}}));
  EXPECT_EQ(d.at("events").at(0).dump(),
            R"({"acknowledged":false,"details":{"a":"x,\"y\"","b":1},"event_type":"auth.login.success",)"
            R"("event_uuid":"00000000-0000-4000-8000-000000000001","id":1,"object_id":"5","object_name":"alice",)"
            R"("object_type":"user","record_hash":"h1","remote_ip":"192.168.1.10/32",)"
            R"("request_id":"aaaaaaaa-0000-4000-8000-000000000001","result":"success","ts":1700000000,"user_id":5,)"
            R"("username":"alice"})");
  // Any objective that is not null selects the keyed form, even false, 0 and an empty string. User
  // 7 has events 4, 5 and 10.
  for (const json& objective : {json(true), json(false), json(0), json("")}) {
    const json keyed = data(call("security-event-list", json{{"objective", objective}, {"user_id", 7}}));
    ASSERT_TRUE(keyed.at("events").is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : keyed.at("events").items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "4", "5"})) << "keys sort as text";
    EXPECT_EQ(keyed.at("count"), 3);
  }
  // A null objective counts as absent and gives the array again.
  EXPECT_TRUE(data(call("security-event-list", json{{"objective", nullptr}})).at("events").is_array());
}

// The keyed and the positional form must return the same event.
TEST_F(SecurityEvents, GetOneEventWithTheCallersAcknowledgement) {
  const json by_key = data(call("security-event-get", json{{"id", 4}}));
  EXPECT_EQ(by_key, data(call("security-event-get", json::array({4}))));
  EXPECT_EQ(by_key.at("object_name"), "@admin");
  EXPECT_EQ(by_key.at("acknowledged"), true);
  // The flag depends on who asks: event 4 is acknowledged by the first user only, event 3 by the
  // second only.
  EXPECT_EQ(data(call("security-event-get", json{{"id", 4}}, kOther)).at("acknowledged"), false);
  EXPECT_EQ(data(call("security-event-get", json{{"id", 3}}, kOther)).at("acknowledged"), true);
  // A NULL column is sent as an explicit null. Were the key left out, at() would throw.
  EXPECT_EQ(data(call("security-event-get", json{{"id", 2}})).at("user_id"), nullptr);
}

// The steps build on each other and must stay in order. The fresh user starts with the critical
// events 3, 4 and 5 open, and each acknowledgement changes the count that the next step expects.
TEST_F(SecurityEvents, AcknowledgeAndCriticalCount) {
  const auto count = [](std::int32_t uid) { return data(call("security-event-critical-count", std::nullopt, uid)); };
  // latest_id is the highest id among the critical events the caller has not acknowledged, here 5.
  EXPECT_EQ(count(kFresh).dump(), R"({"count":3,"latest_id":5})");
  EXPECT_EQ(count(kAuditor).dump(), R"({"count":2,"latest_id":5})") << "4 is acknowledged already";
  EXPECT_EQ(data(call("security-event-critical-count", json{{"anything", 1}}, kFresh)).at("count"), 3);

  // Returns the reply as text. The number in it counts rows newly written by the call, not ids
  // sent.
  const auto ack = [](std::optional<json> params, std::int32_t uid = kFresh) {
    return data(call("security-event-acknowledge", std::move(params), uid)).dump();
  };
  // The repeated id is written once and counts once. Sending it again is no error and adds 0.
  EXPECT_EQ(ack(json{{"event_ids", {5, 5}}}), R"({"acknowledged":1})");
  EXPECT_EQ(ack(json{{"event_ids", {5}}}), R"({"acknowledged":0})");
  EXPECT_EQ(ack(json{{"event_ids", {10}}}), R"({"acknowledged":1})") << "severity plays no part";
  // Acknowledging 5 leaves 3 and 4. Event 10 never was in the count, so acknowledging it changes
  // nothing here.
  EXPECT_EQ(count(kFresh).dump(), R"({"count":2,"latest_id":4})");
  // An id without an event fails the whole statement: no row of the call remains.
  const auto [code, message] = refusal("security-event-acknowledge", json{{"event_ids", {1, 999}}}, kFresh);
  EXPECT_EQ(code, -24000);
  EXPECT_EQ(message.rfind("Security log DB error: ", 0), 0u) << message;
  // Event 1 exists and could have been acknowledged alone, so its absence shows that the failure
  // over 999 undid it as well.
  EXPECT_EQ(scalar("SELECT count(*) FROM security.security_event_ack WHERE user_id = 833 AND event_id = 1"), "0");

  // Events 3 and 4 are the ones left, hence 2. A call without parameters means the same, and by
  // then finds nothing to do.
  EXPECT_EQ(ack(json{{"event_ids", json::array()}}), R"({"acknowledged":2})") << "empty: every unacknowledged critical";
  EXPECT_EQ(ack(std::nullopt), R"({"acknowledged":0})");
  EXPECT_EQ(count(kFresh).dump(), R"({"count":0,"latest_id":null})");
  EXPECT_EQ(count(kAuditor).dump(), R"({"count":2,"latest_id":5})") << "other users keep theirs";
  EXPECT_EQ(data(call("security-event-get", json{{"id", 3}}, kFresh)).at("acknowledged"), true);

  // Two newer events on either side of the critical limit: 20 has severity 2 and counts, 21 has
  // severity 3 and does not, so latest_id stays at 20 although 21 is higher.
  sql("INSERT INTO security.security_event_log (id, event_uuid, ts, event_type, category_id, severity_id, result, "
      "record_hash) VALUES (20, gen_random_uuid(), now(), 'integrity.log_chain_broken', 6, 2, 'failure', 'h20'), "
      "(21, gen_random_uuid(), now(), 'vm.started', 2, 3, 'success', 'h21')");
  EXPECT_EQ(count(kFresh).dump(), R"({"count":1,"latest_id":20})") << "severity 3 never counts";
  // Takes the added events away again, since the other tests expect the original six.
  sql("DELETE FROM security.security_event_log WHERE id IN (20, 21)");

  // More ids than one statement may carry parameters: still one call and one transaction.
  sql("DELETE FROM security.security_event_ack WHERE user_id = 833");
  // PostgreSQL's protocol allows 65535 parameters in a statement, so 70000 ids cannot each be one.
  json many = json::array();
  // The ids alternate between 2 and 1, so the long list names only two events.
  for (int i = 0; i < 70000; ++i) many.push_back(i % 2 ? 1 : 2);
  // The bad id stands last, so if the ids were written in separately committed portions, the
  // earlier ones would already have left rows. The count of 0 below rules that out.
  many.back() = 999;
  EXPECT_EQ(refusal("security-event-acknowledge", json{{"event_ids", many}}, kFresh).first, -24000);
  EXPECT_EQ(scalar("SELECT count(*) FROM security.security_event_ack WHERE user_id = 833"), "0") << "all or nothing";
  many.back() = 4;
  // The list now holds just 1, 2 and 4, and duplicates are counted once across the whole call,
  // however it is divided.
  EXPECT_EQ(ack(json{{"event_ids", many}}), R"({"acknowledged":3})");
  // Leaves this user without acknowledgements, as the suite set it up.
  sql("DELETE FROM security.security_event_ack WHERE user_id = 833");
}

TEST_F(SecurityEvents, Refusals) {
  // The cases sit just outside the accepted values: a limit runs from 1 to 10000 for the list and
  // to 100000 for the export, and an offset starts at 0. An id of 0 or -1 is a valid number that
  // finds no event, so it gets -11202 like 999, while 5.0 is refused as a parameter because it is
  // a floating-point value. The tenant rows name well-formed requests, so only the caller's scope
  // can refuse them.
  const struct {
    const char* method;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    std::string message;  // a prefix of the reply's message
  } cases[] = {
      {"security-event-list", json{{"limit", 0}}, kAuditor, -32602, "limit: Validation error: range"},
      {"security-event-list", json{{"limit", 10001}}, kAuditor, -32602, "limit: Validation error: range"},
      {"security-event-list", json{{"offset", -1}}, kAuditor, -32602, "offset: Validation error: range"},
      {"security-event-list", json{{"sort_order", "ASC"}}, kAuditor, -32602,
       "sort_order: Validation error: invalid_sort_order"},
      {"security-event-list", json{{"category", json::array()}}, kAuditor, -32602,
       "category: Validation error: empty_category_list"},
      {"security-event-list", json{{"category", {"vm", "vm"}}}, kAuditor, -32602,
       "category: Validation error: duplicate_category"},
      {"security-event-list", json{{"severity", {"info", "loud"}}}, kAuditor, -32602,
       "data did not match any variant of untagged enum OneOrMany"},
      {"security-event-list", json{{"event_type", "auth.nothing"}}, kAuditor, -32602, "unknown security event type"},
      {"security-event-list", json{{"limit", 1.5}}, kAuditor, -32602, "invalid type: floating point"},
      {"security-event-list", json::array({nullptr, nullptr}), kAuditor, -32602,
       "invalid length 2, expected struct Params with 12 elements"},
      {"security-event-get", json::object(), kAuditor, -32602, "missing field `id`"},
      {"security-event-get", std::nullopt, kAuditor, -32602, "missing field `id`"},
      {"security-event-get", json{{"id", "5"}}, kAuditor, -32602, "invalid type: string"},
      {"security-event-get", json{{"id", 5.0}}, kAuditor, -32602, "invalid type: floating point"},
      {"security-event-get", json::array({1, 2}), kAuditor, -32602, "invalid length 2"},
      {"security-event-get", json{{"id", 0}}, kAuditor, -11202, "Security event not found"},
      {"security-event-get", json{{"id", -1}}, kAuditor, -11202, "Security event not found"},
      {"security-event-get", json{{"id", 999}}, kAuditor, -11202, "Security event not found"},
      {"security-event-acknowledge", json{{"event_ids", {"1"}}}, kAuditor, -32602, "invalid type: string"},
      {"security-event-critical-count", json::array({1}), kAuditor, -32602, "invalid length 1"},
      {"security-event-export", json{{"limit", 0}}, kAuditor, -32602, "limit: Validation error: range"},
      {"security-event-export", json{{"limit", 100001}}, kAuditor, -32602, "limit: Validation error: range"},
      {"security-event-export", json{{"offset", -1}}, kAuditor, -32602, "offset: Validation error: range"},
      {"security-event-export", json{{"severity", json::array()}}, kAuditor, -32602,
       "severity: Validation error: empty_severity_list"},
      // The log is the whole cluster's: a caller limited to tenants may not read it.
      {"security-event-list", std::nullopt, kTenant, -403, "Access denied"},
      {"security-event-get", json{{"id", 1}}, kTenant, -403, "Access denied"},
      {"security-event-acknowledge", json{{"event_ids", {1}}}, kTenant, -403, "Access denied"},
      {"security-event-acknowledge", std::nullopt, kTenant, -403, "Access denied"},
      {"security-event-critical-count", std::nullopt, kTenant, -403, "Access denied"},
      {"security-event-export", std::nullopt, kTenant, -403, "Access denied"},
  };
  for (const auto& c : cases) {
    // Several rows share a method, so the trace adds the parameters and the caller to tell them
    // apart.
    SCOPED_TRACE(std::string(c.method) + " " + (c.params ? c.params->dump() : "-") + " uid " +
                 std::to_string(c.uid));
    const auto [code, message] = refusal(c.method, c.params, c.uid);
    EXPECT_EQ(code, c.code);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM security.security_event_ack WHERE user_id = 834"), "0")
      << "a refused acknowledgement writes nothing";
  // Several failing fields: one line each.
  const auto [code, message] =
      refusal("security-event-list", json{{"limit", 0}, {"offset", -1}, {"severity", {"info", "info"}}});
  EXPECT_EQ(code, -32602);
  // Three fields fail, limit, offset and severity, so three lines with two line breaks between
  // them.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2) << message;
}

// Failed statements answer -24000 with the database text; a security database that was never
// opened answers the masked -32603.
TEST_F(SecurityEvents, DatabaseFailures) {
  // The parameters are valid for each method, so the call gets past parsing and reaches the
  // database. An acknowledgement without ids has to look up the critical events, so it depends on
  // the hidden table too.
  const struct {
    const char* method;
    json params;
  } cases[] = {{"security-event-list", nullptr},
               {"security-event-get", json{{"id", 1}}},
               {"security-event-acknowledge", nullptr},
               {"security-event-critical-count", nullptr},
               {"security-event-export", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Hiding the table makes the statement fail inside the database while the connection itself
    // works. It is renamed back before the checks, ready for the next method.
    sql("ALTER TABLE security.security_event_log RENAME TO hidden_event_log");
    const auto [code, message] = refusal(c.method, c.params);
    sql("ALTER TABLE security.hidden_event_log RENAME TO security_event_log");
    EXPECT_EQ(code, -24000);
    EXPECT_EQ(message.rfind("Security log DB error: ", 0), 0u) << message;
    EXPECT_NE(message.find("security.security_event_log"), std::string::npos) << message;

    // Keeps the working pool while an empty one takes its place for one call, then restores it, as
    // the services are shared by all the tests here.
    const ndd::db::PgPool opened = services().security_postgres;
    services().security_postgres = ndd::db::PgPool(nullptr);
    const auto [unset_code, unset_message] = refusal(c.method, c.params);
    services().security_postgres = opened;
    EXPECT_EQ(unset_code, -32603);
    EXPECT_EQ(unset_message, "Internal database error");
  }
}

// --- The file export ---------------------------------------------------------------------------

class SecurityEventExport : public SecurityEvents {
 protected:
  // Adds what the file export needs beyond the database: a registered directory and threads for
  // the file work. The directory has to be called "tmp-export", the name under which the export
  // looks for its area.
  void SetUp() override {
    SecurityEvents::SetUp();
    // A fatal failure in the base SetUp does not stop this function by itself. Returning here
    // leaves root_ empty, which TearDown relies on.
    if (HasFatalFailure()) return;
    root_ = fs::temp_directory_path() / nivaro_test::unique_name("security_export");
    fs::create_directories(root_ / "tmp-export");
    services().export_area = ndd::export_fs::ExportFs({{(root_ / "tmp-export").string(), 10800}});
    services().blocking.files = ndd::core::runtime::make_blocking_pool(2);
  }
  void TearDown() override {
    // An empty root_ means that SetUp stopped early and there is nothing to undo.
    if (root_.empty()) return;
    // The shared services let go of the area and the threads before the directory is deleted, so
    // they do not keep a path that no longer exists.
    services().export_area = {};
    services().blocking.files.reset();
    fs::remove_all(root_);
  }

  // The request id is kept with the reply and the file's bytes because the file on disk is named
  // after it.
  struct Exported {
    json reply;
    std::string content;
    std::string request_id;
  };
  // Runs an export as the auditor and reads the file back from the path in the reply. On failure
  // the reply stays null, and the caller's first at() on it throws, ending the test.
  static Exported export_events(json params) {
    auto request = JsonRpcRequest::create("security-event-export", std::move(params));
    auto out = route(request, caller(kAuditor));
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return {};
    Exported e{out->result->at("data"), {}, request.id.to_string()};
    // Opened as binary so that content holds the exact bytes that the size and the checksum were
    // taken from.
    std::ifstream in(e.reply.at("file_path").get<std::string>(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    e.content = buffer.str();
    return e;
  }
  // Returns nothing when the attribute is missing or longer than the buffer, so a test can compare
  // with nullopt to show absence. The value carries no terminating zero, hence the string is built
  // from the returned length.
  static std::optional<std::string> xattr(const std::string& path, const char* name) {
    char buf[256];
    const auto n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  fs::path root_;
};

// The export writes events in ascending order, 1 before 2, although the list puts the newest first
// by default.
TEST_F(SecurityEventExport, CsvFileWithItsAttributes) {
  const auto e = export_events(json{{"category", "auth"}, {"limit", 10}});
  // A value that starts like a formula gets an apostrophe in front: -2+3 becomes '-2+3. The
  // HYPERLINK name gets one too and is then quoted, with its inner quotes doubled, because it
  // contains quotes. NULL columns are left empty, and the details are the same JSON text as in the
  // list, quoted by the same rule.
  EXPECT_EQ(e.content,
            "id,event_uuid,ts,event_type,user_id,username,object_type,object_id,object_name,result,details,remote_ip,"
            "request_id,record_hash\n"
            "1,00000000-0000-4000-8000-000000000001,1700000000,auth.login.success,5,alice,user,5,alice,success,"
            "\"{\"\"a\"\":\"\"x,\\\"\"y\\\"\"\"\",\"\"b\"\":1}\",192.168.1.10/32,aaaaaaaa-0000-4000-8000-000000000001,"
            "h1\n"
            "2,00000000-0000-4000-8000-000000000002,1700000100,auth.login.failure,,\"'=HYPERLINK(\"\"x\"\")\",,,'-2+3,"
            "failure,,,,h2\n");
  const std::string path = e.reply.at("file_path");
  // On disk the file is named by the request id, while filename in the reply is a separate name
  // for the person who downloads it.
  EXPECT_EQ(path, (root_ / "tmp-export" / (e.request_id + ".csv")).string());
  EXPECT_EQ(e.reply.at("file_size"), e.content.size());
  EXPECT_EQ(e.reply.at("content_type"), "text/csv");
  EXPECT_EQ(e.reply.at("auto_delete"), true);
  const std::string filename = e.reply.at("filename");
  EXPECT_TRUE(filename.starts_with("security-events-") && filename.ends_with(".csv")) << filename;
  // Computed from the bytes read back, so the reply, the attribute and the file have to agree.
  EXPECT_EQ(e.reply.at("checksum"), ndd::export_fs::sha256_checksum(e.content));
  EXPECT_EQ(xattr(path, "user.x.file-feature.checksum"), e.reply.at("checksum").get<std::string>());
  EXPECT_EQ(xattr(path, "user.x.file-feature.auto_delete"), "1");
  // The file carries the auto_delete mark but no expiry time of its own.
  EXPECT_EQ(xattr(path, "user.x.file-feature.expired_ts"), std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.reply.items()) keys.push_back(k);
  // Comparing the full list of keys also catches a field added to the reply, which the single
  // checks above would miss.
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_delete", "checksum", "content_type", "file_path", "file_size",
                                            "filename"}));
}

TEST_F(SecurityEventExport, FormatsAndEmptyExports) {
  // User 7 has events 4, 5 and 10 in ascending order, and offset 1 skips the first, which shows
  // that an offset works without a limit. The exported events have no acknowledged field, as that
  // belongs to a caller and not to the event.
  const auto j = export_events(json{{"format", "json"}, {"user_id", 7}, {"offset", 1}});
  EXPECT_EQ(j.reply.at("content_type"), "application/json");
  EXPECT_TRUE(j.reply.at("file_path").get<std::string>().ends_with(j.request_id + ".json"));
  EXPECT_EQ(j.content,
            R"([{"details":null,"event_type":"vm.started","event_uuid":"00000000-0000-4000-8000-000000000005",)"
            R"("id":5,"object_id":"12","object_name":"web","object_type":"vm","record_hash":"h5","remote_ip":null,)"
            R"("request_id":null,"result":"success","ts":1700000400,"user_id":7,"username":"bob"},)"
            R"({"details":[],"event_type":"config.security_settings_changed",)"
            R"("event_uuid":"00000000-0000-4000-8000-000000000010","id":10,"object_id":null,"object_name":null,)"
            R"("object_type":"settings","record_hash":"h10","remote_ip":null,"request_id":null,"result":"success",)"
            R"("ts":1700000500,"user_id":7,"username":"bob"}])");
  // No event has the result "none", so this is an export without rows: in JSON an empty array, in
  // CSV the header alone.
  EXPECT_EQ(export_events(json{{"format", "json"}, {"result", "none"}}).content, "[]");
  const std::string header =
      "id,event_uuid,ts,event_type,user_id,username,object_type,object_id,object_name,result,details,remote_ip,"
      "request_id,record_hash\n";
  // Only the exact text "json" selects JSON. Other spellings, unknown formats and null fall back
  // to CSV without an error.
  for (const json& format : {json("JSON"), json("xml"), json(nullptr)}) {
    const auto c = export_events(json{{"format", format}, {"result", "none"}});
    EXPECT_EQ(c.reply.at("content_type"), "text/csv") << format;
    EXPECT_EQ(c.content, header);
    EXPECT_EQ(c.reply.at("file_size"), header.size());
  }
  // An address with a network mask keeps it, and the details are quoted although they hold no
  // comma, because they contain quotes.
  EXPECT_EQ(export_events(json{{"event_type", "integrity.log_chain_broken"}}).content,
            header + "3,00000000-0000-4000-8000-000000000003,1700000200,integrity.log_chain_broken,,,log,,,failure,"
                     "\"{\"\"broken_at_id\"\":2}\",10.0.0.0/24,,h3\n");
}

// Tests both sides of the limit of 100000 events: exactly that many pass, one more is refused
// unless the request sets a limit.
TEST_F(SecurityEventExport, UnpagedExportsAreBounded) {
  // Adds ids 1001 to 101000. Their own result value, "bulk", separates them from the shared
  // events, both in the filter and when they are deleted.
  sql("INSERT INTO security.security_event_log (id, event_uuid, ts, event_type, category_id, severity_id, result, "
      "record_hash) SELECT 1000 + g, gen_random_uuid(), to_timestamp(1700001000 + g), 'vm.stopped', 2, 6, "
      "'bulk', 'hb' "
      "FROM generate_series(1, 100000) g");
  const auto full = export_events(json{{"result", "bulk"}});
  // The header line adds one to the 100000 rows.
  EXPECT_EQ(std::count(full.content.begin(), full.content.end(), '\n'), 100001) << "exactly the maximum passes";
  sql("INSERT INTO security.security_event_log (id, event_uuid, ts, event_type, category_id, severity_id, result, "
      "record_hash) VALUES (200000, gen_random_uuid(), now(), 'vm.stopped', 2, 6, 'bulk', 'hb')");
  // An offset alone does not help: only one row would remain after skipping 100000, but the total
  // of 101000 - 1000 + 1 = 100001 matches is what gets compared with the maximum.
  for (const json& params : {json{{"result", "bulk"}}, json{{"result", "bulk"}, {"offset", 100000}}}) {
    const auto [code, message] = refusal("security-event-export", params);
    EXPECT_EQ(code, -24001);
    EXPECT_EQ(message, "Export limit exceeded: Total records 100001 exceeds maximum 100000. Use limit/offset for "
                       "pagination.");
  }
  // With a limit the same offset is accepted. It skips ids 1001 to 101000 and leaves only the row
  // added last.
  const auto paged = export_events(json{{"result", "bulk"}, {"limit", 2}, {"offset", 100000}, {"format", "json"}});
  EXPECT_EQ(ids(json::parse(paged.content)), (std::vector<std::int64_t>{200000}));
  // Removes the bulk rows, on which the totals expected by the other tests would otherwise fail.
  sql("DELETE FROM security.security_event_log WHERE result = 'bulk'");
}

// Two different failures: an area that exists but has no directory registered is a file write
// error, while an area that was never set up is an internal one.
TEST_F(SecurityEventExport, AnAreaThatCannotTakeTheFile) {
  // Replaces the area made by SetUp. TearDown resets it in any case, so nothing has to be restored
  // here.
  services().export_area = ndd::export_fs::ExportFs(std::vector<ndd::export_fs::ExportDir>{});
  auto [code, message] = refusal("security-event-export", std::nullopt);
  EXPECT_EQ(code, -24002);
  EXPECT_EQ(message, "File write error: Directory 'tmp-export' is not registered");

  services().export_area = {};
  // Assigns to the names bound above, which is why they are not const as in the other tests.
  std::tie(code, message) = refusal("security-event-export", std::nullopt);
  EXPECT_EQ(code, -32603);
  EXPECT_EQ(message, "ExportFs not initialized");
}

}  // namespace
}  // namespace methods_security_test
