// role-list, role-get, privilege-list and privilege-scopes end to end through the router.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/grants.hpp"
#include "methods/user/privilege_list.hpp"
#include "methods/user/privilege_scopes.hpp"
#include "methods/user/role_get.hpp"
#include "methods/user/role_list.hpp"
#include "router/route_table.hpp"
#include "router/router_fixture.hpp"

namespace methods_user_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Callers: 811 holds the role and privilege methods unscoped, 812 within vDC 1 only, 813 has no
// role. Catalogue additions: privileges 9, 10 and 100; role 10000 holds 100 and 9 within scopes 2
// and 1.
class RoleQueries : public router_test::RouterDb {
 protected:
  // The base setup runs first because db_ comes from it; with no db_ the function returns before
  // any SQL runs. The rows are inserted once for the suite, so the tests below share them and
  // leave them as found.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    // Scopes 2 and 1, and privileges 100 and 9, go in highest first, so an ascending answer shows
    // that the handler sorts. The timestamps carry fractions to show that these are dropped:
    // 22:13:20.9 on 2023-11-14 must come back as 1700000000, not 1700000001.
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (7101, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (961, 'reader'), (962, 'tenant reader');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (961, 7101), (962, 7101);
      INSERT INTO management.an_user (id, name, active) VALUES (811, 'global', true), (812, 'scoped', true),
        (813, 'nobody', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (811, 961), (812, 962);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (812, 962, 1, 1);

      INSERT INTO management.privilege (id, name) VALUES (9, 'p9'), (10, 'p10'), (100, 'p100');
      INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (10, 7);
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (100, 2), (100, 1);
      INSERT INTO management.method_privilege (method_id, privilege_id)
        SELECT id, 9 FROM management.method WHERE name IN ('role-list', 'user-list');
      INSERT INTO management.a_role (id, name, creator, created_ts, modified_ts)
        VALUES (10000, 'custom', 811, '2023-11-14 22:13:20.9+00', NULL);
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (10000, 100), (10000, 9);
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (10000, 2), (10000, 1);
      UPDATE management.a_role SET modified_ts = '2024-01-01 00:00:00.5+00' WHERE id = 961;
    )");
  }

  // Leaving params out gives an empty optional, a request without params, which differs from an
  // empty array or object.
  static router_test::RouteOutcome call(const char* method, std::int32_t uid, std::optional<json> params = {}) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // Failures here are non-fatal, so the test goes on with a JSON null; a later at() on that null
  // throws and gtest reports it. The streamed error text is evaluated only when the expectation
  // fails, so error() is not called on a success.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  struct Refusal {
    const char* name;
    const char* method;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    std::string message;
  };
  // ASSERT_FALSE returns from this helper alone: a request that unexpectedly succeeds skips the
  // rest of the table, and the trace names the case. The comparison uses the reply built for the
  // client, not the internal error.
  static void expect_refusals(std::span<const Refusal> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto request = JsonRpcRequest::create(c.method, c.params);
      auto out = route(request, caller(c.uid));
      ASSERT_FALSE(out);
      const auto reply = out.error().to_jsonrpc_response(request.id);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.message, c.message);
    }
  }
  // The json object type keeps its members sorted by key, so the result is already in byte order
  // and can be compared directly with ids_of().
  static std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  // Ids are fetched as one comma-joined text and cut apart here. For "1,10,9" start moves from 0
  // to 2 to 5, and the last piece, with no comma after it, ends the loop. An empty text gives an
  // empty list.
  static std::vector<std::string> ids_of(const std::string& table) {
    std::vector<std::string> out;
    const std::string joined = scalar("SELECT string_agg(id::text, ',') FROM " + table);
    for (std::size_t start = 0; start < joined.size();) {
      const auto comma = joined.find(',', start);
      out.push_back(joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Sorted as text, not as numbers, to match keys(): "10" comes before "9".
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(RoleQueries, ListDescribesEveryRoleToAnyAdmittedCaller) {
  const json global = data(call("role-list", 811));
  // Reading the expected ids from the table covers the seeded roles too, so the test holds
  // whatever the catalogue contains.
  EXPECT_EQ(keys(global), ids_of("management.a_role"));
  // Comparing the dumped text also pins the types: ids and times are numbers, and an unset
  // modified_ts is present as null rather than left out.
  EXPECT_EQ(global.at("10000").dump(),
            R"({"created_ts":1700000000,"creator":811,"id":10000,"modified_ts":null,"name":"custom","scope_ids":[1,2]})");
  EXPECT_EQ(global.at("961").at("scope_ids"), json::array());
  // Stored as 00:00:00.5 on 2024-01-01; the half second is dropped, leaving 1704067200.
  EXPECT_EQ(global.at("961").at("modified_ts"), 1704067200);
  EXPECT_EQ(global.at("961").at("creator"), nullptr);
  const std::string text = global.dump();
  EXPECT_LT(text.find(R"("10000":)"), text.find(R"("2":)")) << "members in byte order of the id text";
  // A caller held within a vDC gets the whole list, whatever the params' members.
  for (const std::optional<json>& p : {std::optional<json>(), std::optional<json>(json::array()),
                                       std::optional<json>(json{{"vdc", 5}})}) {
    // Caller 812 holds its role within vDC 1, yet the whole document must equal the one caller 811
    // got. Absent params, an empty array and an object with an unknown member are accepted alike.
    EXPECT_EQ(data(call("role-list", 812, p)), global);
  }
}

TEST_F(RoleQueries, GetDescribesOneRoleInFull) {
  // An empty expected text means that the loop checks the case by its own condition further down
  // instead of by the dumped text.
  const struct {
    const char* name;
    json params;
    std::string expected;
  } cases[] = {
      {"custom role, lists ascending", json{{"id", 10000}},
       R"({"created_ts":1700000000,"creator":811,"id":10000,"modified_ts":null,"name":"custom","privileges":[9,100],)"
       R"("scope_ids":[1,2]})"},
      {"by position", json::array({10000}), ""},
      {"a role without privileges or scopes", json{{"id", 962}}, ""},
  };
  // The first case's text doubles as the expected value for the positional form, so both ways of
  // passing the id must describe role 10000 identically.
  const json custom = json::parse(cases[0].expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json d = data(call("role-get", 811, c.params));
    if (!c.expected.empty()) EXPECT_EQ(d.dump(), c.expected);
    if (c.params.is_array()) EXPECT_EQ(d, custom);
    // Role 962 has no row in role_scopes, hence the empty array. The vDC limit of user 812 belongs
    // to that user's assignment in user_role_scope and must not show up here. Its one privilege,
    // 7101, comes from the suite setup.
    if (c.params.is_object() && c.params.at("id") == 962) {
      EXPECT_EQ(d.at("scope_ids"), json::array());
      EXPECT_EQ(d.at("privileges"), json::array({7101}));
    }
  }
  const json fixed = data(call("role-get", 811, json{{"id", 1}}));
  EXPECT_EQ(fixed.at("name"), "administrator") << "a fixed role reads like any other";
  // The count is read from the database, so the check does not depend on how many privileges the
  // seeded administrator role holds.
  EXPECT_EQ(fixed.at("privileges").size(),
            std::stoul(scalar("SELECT count(*) FROM management.role_privilege WHERE role_id = 1")));
}

TEST_F(RoleQueries, RoleRefusals) {
  // Two different refusals guard role-get. Caller 813 lacks the method and gets the general -403,
  // while 812 holds it and is turned away with the method's own -22531 because its role is limited
  // to a vDC. Id 99999 passes the range check and gets as far as the lookup, unlike 0 and -3.
  const Refusal cases[] = {
      {"id 0", "role-get", json{{"id", 0}}, 811, -32602,
       R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"negative id", "role-get", json{{"id", -3}}, 811, -32602,
       R"(id: Validation error: range [{"min": Number(1.0), "value": Number(-3)}])"},
      {"absent params", "role-get", std::nullopt, 811, -32602, "missing field `id`"},
      {"empty array", "role-get", json::array(), 811, -32602, "invalid length 0, expected struct Params with 1 element"},
      {"two elements", "role-get", json::array({1, 2}), 811, -32602,
       "invalid length 2, expected fewer elements in array"},
      {"id as text", "role-get", json{{"id", "5"}}, 811, -32602, R"(invalid type: string "5", expected i32)"},
      {"no such role", "role-get", json{{"id", 99999}}, 811, -22530, "Role not found: 99999"},
      {"caller held within a vDC", "role-get", json{{"id", 10000}}, 812, -22531,
       "Access denied: only Cluster Master can view role details"},
      {"caller without the method", "role-get", json{{"id", 10000}}, 813, -403, "Access denied"},
      {"role-list: a non-empty array", "role-list", json::array({1}), 811, -32602,
       "invalid length 1, expected fewer elements in array"},
      {"role-list: a number", "role-list", json(5), 811, -32602, "invalid type: integer `5`, expected struct Params"},
      {"role-list: caller without the method", "role-list", std::nullopt, 813, -403, "Access denied"},
  };
  expect_refusals(cases);
}

TEST_F(RoleQueries, PrivilegeListResolvesEveryLink) {
  // The caller limited to a vDC is used on purpose: the catalogue is not narrowed by scope, and
  // the unknown member in the params is ignored.
  const json d = data(call("privilege-list", 812, json{{"any", true}}));
  EXPECT_EQ(keys(d), ids_of("management.privilege"));
  EXPECT_EQ(d.at("100").dump(), R"({"category_id":null,"id":100,"methods":[],"name":"p100","scope_ids":[1,2]})");
  EXPECT_EQ(d.at("10").dump(), R"({"category_id":7,"id":10,"methods":[],"name":"p10","scope_ids":[]})");
  // The order of method names is not part of what is checked, so a copy is sorted before the
  // comparison.
  json nine_methods = d.at("9").at("methods");
  std::sort(nine_methods.begin(), nine_methods.end());
  EXPECT_EQ(nine_methods, json::array({"role-list", "user-list"}));
  EXPECT_EQ(d.at("9").at("category_id"), nullptr);
  // The seeded catalogue: privilege 7101 opens the role methods.
  const auto& role_methods = d.at("7101").at("methods");
  EXPECT_NE(std::find(role_methods.begin(), role_methods.end(), json("role-get")), role_methods.end());
  const std::string text = d.dump();
  // The closing quote and colon in the search text keep "10" from matching inside "100". As text
  // the order is 10, 100, 9, where numeric order would put 9 first.
  EXPECT_LT(text.find(R"("10":)"), text.find(R"("100":)"));
  EXPECT_LT(text.find(R"("100":)"), text.find(R"("9":)"));
}

TEST_F(RoleQueries, PrivilegeScopesListsEveryAttribute) {
  const json d = data(call("privilege-scopes", 812));
  // Caller 812 is limited through attribute 1, yet must be shown the attributes it is not limited
  // by as well.
  EXPECT_EQ(keys(d), ids_of("management.scope_attribute"));
  EXPECT_EQ(d.at("1").dump(), R"({"id":1,"name":"vdc","self_referencing":false})");
  EXPECT_EQ(d.at("2").dump(), R"({"id":2,"name":"user","self_referencing":true})");
}

TEST_F(RoleQueries, CatalogueRefusals) {
  // Neither method takes a parameter, but the shape of the params is still checked: a non-empty
  // array or a bare value is refused, whereas privilege-list accepted an object with an unknown
  // member above.
  const Refusal cases[] = {
      {"privilege-list: one element", "privilege-list", json::array({1}), 811, -32602,
       "invalid length 1, expected fewer elements in array"},
      {"privilege-list: a string", "privilege-list", json("x"), 811, -32602,
       R"(invalid type: string "x", expected struct Params)"},
      {"privilege-scopes: one element", "privilege-scopes", json::array({1}), 811, -32602,
       "invalid length 1, expected fewer elements in array"},
      {"privilege-scopes: a boolean", "privilege-scopes", json(true), 811, -32602,
       "invalid type: boolean `true`, expected struct Params"},
      {"privilege-scopes: caller without the method", "privilege-scopes", std::nullopt, 813, -403, "Access denied"},
  };
  expect_refusals(cases);
}

// A failed read answers -78 with the database's own text; for privilege-list the failing read is
// the third of five, the others having run. The handlers are called directly: the permission
// check reads some of these tables too.
TEST_F(RoleQueries, DatabaseFailuresCarryTheDatabaseText) {
  namespace user = ndd::methods::user;
  using Handler = std::function<boost::asio::awaitable<ndd::frame::MethodResult>(ndd::frame::RouteContext&)>;
  // Each row pairs a method with one table that its handler reads. The lambdas give the four
  // handlers one signature; role_get also takes parsed params, so its lambda binds role 10000,
  // which exists and therefore cannot end the call as not found.
  const struct {
    const char* method;
    const char* table;
    Handler run;
  } cases[] = {
      {"privilege-list", "privilege_scope", [](auto& ctx) { return user::privilege_list(ctx); }},
      {"privilege-scopes", "scope_attribute", [](auto& ctx) { return user::privilege_scopes(ctx); }},
      {"role-list", "role_scopes", [](auto& ctx) { return user::role_list(ctx); }},
      {"role-get", "role_privilege", [](auto& ctx) { return user::role_get(ctx, user::RoleGetParams{10000}); }},
  };
  // Global grants stand in for the permission check that the direct call leaves out. They matter
  // for role-get, which refuses a caller held within a vDC.
  ndd::auth::CallerGrants grants;
  grants.is_global = true;
  const auto who = caller(811);
  const ndd::amqp::MessageHeaders headers;
  const std::optional<std::string> reply_to = "client.reply";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto request = JsonRpcRequest::create(c.method);
    ndd::frame::RouteContext ctx(request, who, grants, headers, reply_to, services(),
                                 {.row = ndd::router::find_route(c.method)});
    // Renaming the table makes the handler's own query fail with a real database error while the
    // other tables stay readable.
    sql(std::string("ALTER TABLE management.") + c.table + " RENAME TO hidden_" + c.table);
    auto out = nivaro_test::run(c.run(ctx));
    // The name is put back before the assertion, because a failed ASSERT_FALSE leaves the test at
    // once and the table would stay hidden from the later cases and tests.
    sql(std::string("ALTER TABLE management.hidden_") + c.table + " RENAME TO " + c.table);
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, -78);
    const std::string message = reply.message.value_or("");
    // The qualified table name in the message shows that the failure came from the intended read
    // and that the database's text reached the client.
    EXPECT_NE(message.find(std::string("management.") + c.table), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace methods_user_test
