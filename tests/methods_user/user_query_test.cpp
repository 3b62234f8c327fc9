// user-list and user-get end to end through the router, against seeded accounts.
#include <string>

#include <gtest/gtest.h>

#include "db/entities/user/an_user.hpp"
#include "methods/user/user_get.hpp"
#include "router/router_fixture.hpp"

namespace methods_user_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Callers: 801 holds user-list/user-get unscoped; 802 holds them within vDC 1 only; 803 no role.
// Accounts: 2 and 10 active, 11 inactive, 14 created before 1970.
class UserQueries : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (7202, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (961, 'keeper'), (962, 'tenant keeper');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (961, 7202), (962, 7202);
      INSERT INTO management.an_user (id, name, active) VALUES (801, 'global', true), (802, 'scoped', true),
        (803, 'nobody', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (801, 961), (802, 962);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (802, 962, 1, 1);
      INSERT INTO management.an_user (id, name, fullname, active, created, modified, must_change_password) VALUES
        (2, 'two', NULL, true, '2024-01-01 00:00:00+00', '2024-02-01 00:00:00.75+00', true),
        (10, 'ten', 'Ten', true, '2023-11-14 22:13:20.9+00', NULL, false),
        (11, 'gone', 'Gone', false, '2023-11-14 22:13:20+00', NULL, false),
        (14, 'old', NULL, true, '1969-12-31 23:59:59+00', NULL, false);
    )");
  }

  static router_test::RouteOutcome call(const char* method, std::int32_t uid, std::optional<json> params = {}) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  static void expect_refusal(const JsonRpcRequest& request, std::int32_t uid, int code, const std::string& message) {
    auto out = route(request, caller(uid));
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, code);
    EXPECT_EQ(reply.message, message);
  }
};

const char* const kTen =
    R"({"created":1700000000,"failed_login_attempts":0,"first_failed_at":null,"fullname":"Ten","id":10,)"
    R"("locked_until":null,"modified":null,"must_change_password":false,"name":"ten"})";

TEST_F(UserQueries, ListHoldsEveryActiveAccountKeyedById) {
  const json list = data(call("user-list", 801));
  json keys = json::array();
  for (const auto& [key, info] : list.items()) {
    keys.push_back(key);
    EXPECT_EQ(info.at("id").get<std::int32_t>(), std::stoi(key));
    EXPECT_EQ(info.size(), 9u) << key;
  }
  EXPECT_EQ(keys.size(), std::stoul(scalar("SELECT count(*) FROM management.an_user WHERE active")));
  EXPECT_FALSE(list.contains("11")) << "inactive";
  EXPECT_EQ(list.at("10").dump(), kTen);
  EXPECT_EQ(list.at("2").at("modified"), 1706745600) << "the fraction of a second dropped";
  EXPECT_EQ(list.at("2").at("must_change_password"), true);
  EXPECT_EQ(list.at("14").at("created"), -1);
  const std::string text = list.dump();
  EXPECT_LT(text.find(R"("10":)"), text.find(R"("2":)")) << "members in byte order of the id text";
}

TEST_F(UserQueries, GetReadsOneActiveAccount) {
  const struct {
    const char* name;
    json params;
    std::string expected;
  } cases[] = {
      {"id as a number", json{{"id", 10}}, kTen},
      {"id as text", json{{"id", "10"}}, kTen},
      {"id as signed text, other keys ignored", json{{"id", "+10"}, {"x", 1}}, kTen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data(call("user-get", 801, c.params)).dump(), c.expected);
  }
}

TEST_F(UserQueries, GetRefusals) {
  const struct {
    const char* name;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    const char* message;
  } cases[] = {
      {"absent params", std::nullopt, 801, -22803, "No param id"},
      {"an empty object", json::object(), 801, -22803, "No param id"},
      {"an array", json::array({7}), 801, -22803, "No param id"},
      {"a string", json("7"), 801, -22803, "No param id"},
      {"id null", json{{"id", nullptr}}, 801, -22804, "Empty param id"},
      {"a fraction", json{{"id", 7.5}}, 801, -22805, "Bad id param value"},
      {"a whole float", json{{"id", 7.0}}, 801, -22805, "Bad id param value"},
      {"text with a leading space", json{{"id", " 7"}}, 801, -22805, "Bad id param value"},
      {"text with a letter", json{{"id", "7a"}}, 801, -22805, "Bad id param value"},
      {"empty text", json{{"id", ""}}, 801, -22805, "Bad id param value"},
      {"above the range", json{{"id", 2147483648LL}}, 801, -22805, "Bad id param value"},
      {"text below the range", json{{"id", "-2147483649"}}, 801, -22805, "Bad id param value"},
      {"a boolean", json{{"id", true}}, 801, -22805, "Bad id param value"},
      {"an object", json{{"id", json{{"v", 7}}}}, 801, -22805, "Bad id param value"},
      {"caller held within a vDC", json{{"id", 10}}, 802, -403, "Access denied"},
      {"caller without the method", json{{"id", 10}}, 803, -403, "Access denied"},
      // A missing account is an error, never a success with an empty record.
      {"an inactive account", json{{"id", 11}}, 801, -22806, "Specified user was not found"},
      {"no such account", json{{"id", "-7"}}, 801, -22806, "Specified user was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(JsonRpcRequest::create("user-get", c.params), c.uid, c.code, c.message);
  }
  // The envelope reader folds a null `params` into absent ones; the decoder itself tells them apart.
  auto request = JsonRpcRequest::create("user-get");
  request.params = json(nullptr);
  auto parsed = ndd::methods::user::UserGetParams::parse(request);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_jsonrpc_response(request.id).code, -22804);
}

TEST_F(UserQueries, ListRefusals) {
  const struct {
    const char* name;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    const char* message;
  } cases[] = {
      {"caller held within a vDC", std::nullopt, 802, -403, "Access denied"},
      {"caller without the method", std::nullopt, 803, -403, "Access denied"},
      {"a non-empty array", json::array({1}), 801, -32602, "invalid length 1, expected fewer elements in array"},
      {"a string", json("x"), 801, -32602, R"(invalid type: string "x", expected struct Params)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(JsonRpcRequest::create("user-list", c.params), c.uid, c.code, c.message);
  }
  for (const std::optional<json>& accepted : {std::optional<json>(), std::optional<json>(json::array()),
                                              std::optional<json>(json{{"anything", 1}})}) {
    EXPECT_TRUE(call("user-list", 801, accepted)) << (accepted ? accepted->dump() : "absent");
  }
}

// Both methods first clear every active account's lock that has ended, whichever account is read.
TEST_F(UserQueries, EndedLocksAreClearedBeforeTheRead) {
  const struct {
    const char* method;
    json params;
  } calls[] = {{"user-list", json::object()}, {"user-get", json{{"id", 2}}}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method);
    sql(R"(
      UPDATE management.an_user SET failed_login_attempts = 3, first_failed_at = now() - interval '2 hours',
        locked_until = now() - interval '1 second' WHERE id = 10;
      UPDATE management.an_user SET failed_login_attempts = 5, first_failed_at = '2030-01-01 00:00:00+00',
        locked_until = '2030-01-01 01:00:00+00' WHERE id = 2;
      UPDATE management.an_user SET failed_login_attempts = 4, locked_until = now() - interval '1 day' WHERE id = 11;
    )");
    const json d = data(call(c.method, 801, c.params));
    const json two = d.contains("2") ? d.at("2") : d;
    EXPECT_EQ(two.at("failed_login_attempts"), 5) << "a running lock keeps its values";
    EXPECT_EQ(two.at("first_failed_at"), 1893456000);
    EXPECT_EQ(two.at("locked_until"), 1893459600);
    if (d.contains("10")) EXPECT_EQ(d.at("10").dump(), kTen);
    EXPECT_EQ(scalar("SELECT failed_login_attempts::text || coalesce(first_failed_at::text, '-') || "
                     "coalesce(locked_until::text, '-') FROM management.an_user WHERE id = 10"),
              "0--");
    EXPECT_EQ(scalar("SELECT failed_login_attempts FROM management.an_user WHERE id = 11"), "4")
        << "an inactive account is left alone";
  }
  sql("UPDATE management.an_user SET failed_login_attempts = 0, first_failed_at = NULL, locked_until = NULL "
      "WHERE id IN (2, 11)");
}

// A lock that ends exactly at the clearing's own time counts as ended.
TEST_F(UserQueries, ResetClearsALockEndingAtTheGivenTime) {
  sql("UPDATE management.an_user SET failed_login_attempts = 2, locked_until = '2030-06-01 12:00:00.5+00' "
      "WHERE id = 14");
  const auto at = [](const char* text) { return *ndd::db::entities::parse_timestamptz(text); };
  auto reset = [&](const char* now) {
    return nivaro_test::run(services().postgres.with_connection(
        [&](ndd::db::Tx& tx) { return ndd::db::entities::user::reset_expired_locks(tx, at(now)); }));
  };
  auto before = reset("2030-06-01 12:00:00.499999+00");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(scalar("SELECT failed_login_attempts FROM management.an_user WHERE id = 14"), "2");
  auto exact = reset("2030-06-01 12:00:00.5+00");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(scalar("SELECT failed_login_attempts::text || coalesce(locked_until::text, '-') "
                   "FROM management.an_user WHERE id = 14"),
            "0-");
}

}  // namespace
}  // namespace methods_user_test
