// security-event-types and security-verification-statuses end to end through the router. The
// fixture's security pool is the migrated database itself.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/router_fixture.hpp"

namespace methods_security_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Callers: 821 holds both methods, 822 holds neither.
class SecurityCatalogues : public router_test::RouterDb {
 protected:
  // The rows are inserted once and shared by the suite. User 822 gets no role, which is what makes
  // its calls end in "Access denied". Without a database there is nothing to fill, so the function
  // returns early.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.a_role (id, name) VALUES (981, 'auditor');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (981, 9010), (981, 9014);
      INSERT INTO management.an_user (id, name, active) VALUES (821, 'auditor', true), (822, 'nobody', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (821, 981);
    )");
  }

  static router_test::RouteOutcome call(const char* method, std::optional<json> params = {}, std::int32_t uid = 821) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // Unwraps the reply, whose result carries code 1 beside the data. A failed call is recorded and
  // gives null, so a caller that goes on to assert an array or object stops there. The error text
  // is built only when the check fails.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  // The request is kept in a variable because its id is needed to turn the error into the JSON-RPC
  // reply a client would get. An unexpected success returns code 0, which matches none of the
  // expected codes.
  static std::pair<int, std::string> refusal(const char* method, std::optional<json> params, std::int32_t uid = 821) {
    auto request = JsonRpcRequest::create(method, std::move(params));
    auto out = route(request, caller(uid));
    EXPECT_FALSE(out);
    if (out) return {0, ""};
    const auto reply = out.error().to_jsonrpc_response(request.id);
    return {reply.code, reply.message.value_or("")};
  }
};

TEST_F(SecurityCatalogues, EventTypesAsAListOrKeyedByCode) {
  const json list = data(call("security-event-types"));
  ASSERT_TRUE(list.is_array());
  // The expected size comes from the table, so adding an event type to the migrations does not
  // break the test.
  EXPECT_EQ(list.size(), std::stoul(scalar("SELECT count(*) FROM security.security_event_type")));
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(list.empty());
  json codes = json::array();
  for (const auto& item : list) {
    EXPECT_EQ(item.size(), 4u) << item.dump();
    EXPECT_TRUE(item.at("category_id").is_number_integer());
    EXPECT_TRUE(item.at("severity_id").is_number_integer());
    codes.push_back(item.at("code"));
  }
  // JSON arrays compare element by element, so this checks order as well as content, with the
  // database doing the sorting for the expected side.
  EXPECT_EQ(codes, json::parse(scalar("SELECT json_agg(code ORDER BY code) FROM security.security_event_type")))
      << "the list keeps the query's order";
  // The expected item is built by the database from the same row. The order of its keys does not
  // matter, as JSON objects compare by content.
  const json logout = json::parse(scalar(
      "SELECT json_build_object('category_id', category_id, 'code', code, 'name_ru', name_ru, 'severity_id', "
      "severity_id) FROM security.security_event_type WHERE code = 'auth.logout'"));
  EXPECT_NE(std::find(list.begin(), list.end(), logout), list.end());

  // An absent objective and a null one both mean the plain list, whether the parameters are
  // missing, keyed or positional.
  const std::optional<json> list_forms[] = {std::nullopt, json::object(), json{{"objective", nullptr}},
                                            json::array(), json::array({nullptr})};
  for (const auto& p : list_forms) EXPECT_EQ(data(call("security-event-types", p)), list) << (p ? p->dump() : "-");
  // Only presence counts: false, 0, an empty string and an empty object all select the keyed form,
  // just as true does.
  const json object_forms[] = {json{{"objective", false}}, json{{"objective", 0}}, json{{"objective", ""}},
                               json{{"objective", json::object()}}, json::array({true})};
  for (const auto& p : object_forms) {
    SCOPED_TRACE(p.dump());
    const json keyed = data(call("security-event-types", p));
    ASSERT_TRUE(keyed.is_object());
    // Equal sizes show that no two event types share a code, since a repeated key would have
    // collapsed into one entry.
    EXPECT_EQ(keyed.size(), list.size());
    EXPECT_EQ(keyed.at("auth.logout"), logout);
    for (const auto& [code, item] : keyed.items()) EXPECT_EQ(item.at("code"), code);
  }
}

// Ids 1 to 5 go to "verification" and 2 to 7 to "worker", so 2 to 5 stand in both, 1 only in the
// first and 6 and 7 only in the second.
TEST_F(SecurityCatalogues, VerificationStatusesSplitByRange) {
  EXPECT_EQ(data(call("security-verification-statuses", json{{"ignored", 1}})).dump(),
            R"({"verification":{"1":"none","2":"running","3":"completed","4":"failed","5":"chain broken"},)"
            R"("worker":{"2":"running","3":"completed","4":"failed","5":"chain broken","6":"cancelled","7":"waiting"}})");
  // Values just outside both ranges: 0 and -1 below, 8 above.
  sql("INSERT INTO security.verification_status (id, name) VALUES (0, 'zero'), (8, 'eight'), (-1, 'minus')");
  const json d = data(call("security-verification-statuses", json::array()));
  EXPECT_EQ(d.at("verification").size(), 5u) << "0, 8 and -1 are in neither map";
  EXPECT_EQ(d.at("worker").size(), 6u);
  // With no rows both maps are still present and empty. The rows are not put back here, and the
  // remaining tests of this suite look only at refusals.
  sql("DELETE FROM security.verification_status");
  EXPECT_EQ(data(call("security-verification-statuses")).dump(), R"({"verification":{},"worker":{}})");
}

TEST_F(SecurityCatalogues, Refusals) {
  // The event types take one positional parameter, so two elements are too many. The statuses take
  // none, so one already is.
  const struct {
    const char* name;
    const char* method;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    const char* message;
  } cases[] = {
      {"types: a string", "security-event-types", json("x"), 821, -32602,
       R"(invalid type: string "x", expected struct Params)"},
      {"types: a number", "security-event-types", json(5), 821, -32602,
       "invalid type: integer `5`, expected struct Params"},
      {"types: two elements", "security-event-types", json::array({1, 2}), 821, -32602,
       "invalid length 2, expected fewer elements in array"},
      {"types: caller without the method", "security-event-types", std::nullopt, 822, -403, "Access denied"},
      {"statuses: one element", "security-verification-statuses", json::array({1}), 821, -32602,
       "invalid length 1, expected fewer elements in array"},
      {"statuses: a number", "security-verification-statuses", json(5), 821, -32602,
       "invalid type: integer `5`, expected struct Params"},
      {"statuses: caller without the method", "security-verification-statuses", std::nullopt, 822, -403,
       "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, message] = refusal(c.method, c.params, c.uid);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
}

// A failed read answers -24000 "Security log DB error: ..."; a security database that was never
// opened answers the masked -32603.
TEST_F(SecurityCatalogues, DatabaseFailures) {
  // Pairs each method with the table it reads, so that the error text can be checked for that
  // table's name.
  const struct {
    const char* method;
    const char* table;
  } cases[] = {{"security-event-types", "security_event_type"},
               {"security-verification-statuses", "verification_status"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A renamed table stays in its schema, so the way back starts from security.hidden_ and the
    // same name. It is restored before the checks, and the next case finds the schema whole.
    sql(std::string("ALTER TABLE security.") + c.table + " RENAME TO hidden_" + c.table);
    const auto [code, message] = refusal(c.method, std::nullopt);
    sql(std::string("ALTER TABLE security.hidden_") + c.table + " RENAME TO " + c.table);
    EXPECT_EQ(code, -24000);
    EXPECT_EQ(message.rfind("Security log DB error: ", 0), 0u) << message;
    EXPECT_NE(message.find(std::string("security.") + c.table), std::string::npos) << message;

    // The services are shared, so the working pool is kept, swapped for an empty one during a
    // single call and put back before anything is checked.
    const ndd::db::PgPool opened = services().security_postgres;
    services().security_postgres = ndd::db::PgPool(nullptr);
    const auto [unset_code, unset_message] = refusal(c.method, std::nullopt);
    services().security_postgres = opened;
    EXPECT_EQ(unset_code, -32603);
    EXPECT_EQ(unset_message, "Internal database error");
  }
}

}  // namespace
}  // namespace methods_security_test
