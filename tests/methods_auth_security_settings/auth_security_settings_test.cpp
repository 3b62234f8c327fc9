// auth-security-settings-get and auth-security-settings-set end to end through the router,
// against the one settings row the migrations seed.
#include <string>

#include <gtest/gtest.h>

#include "router/router_fixture.hpp"
#include "router/security_log_fixture.hpp"

namespace methods_auth_security_settings_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Callers: 851 holds 9001 and 9002 unscoped (full view, may change), 852 reads through 7100 only
// (password policy), 853 holds 9002 only within vDC 1.
class AuthSettings : public router_test::RouterDb {
 protected:
  // The rows are written once for the whole suite, roles and users ahead of the rows that refer to
  // them. The scope row at the end is what narrows 853: it ties that user's role 993 to value 1 of
  // attribute 1, while 851 has no such row and so holds its privileges everywhere.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (9002, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (991, 'policy admin'), (992, 'policy reader'),
        (993, 'tenant admin');
      INSERT INTO management.role_privilege (role_id, privilege_id)
        VALUES (991, 9001), (991, 9002), (992, 7100), (993, 9002);
      INSERT INTO management.an_user (id, name, active) VALUES (851, 'policy-admin', true), (852, 'policy-reader', true),
        (853, 'policy-tenant', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (851, 991), (852, 992), (853, 993);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (853, 993, 1, 1);
    )");
  }
  void SetUp() override {
    RouterDb::SetUp();
    // A fatal failure inside the base SetUp only leaves that function, so it has to be asked for
    // here before more SQL is run.
    if (HasFatalFailure()) return;
    // The row is made anew with nothing but its id, so the other columns take the defaults of the
    // table. Deleting comes first because a test may have changed the row, and inserting because a
    // test may have removed it.
    sql("DELETE FROM management.auth_security_settings; INSERT INTO management.auth_security_settings (id) VALUES (1)");
  }

  static router_test::RouteOutcome call(const char* method, std::optional<json> params, std::int32_t uid) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // Fails the test but goes on when the call was refused; the null it then returns matches none of
  // the expected answers, and the missing result is not touched.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    return out->result->at("data");
  }
  // The opposite of data(): a call that went through fails the test and yields code 0, which no
  // case expects. A reply without a message reads as an empty text.
  static std::pair<int, std::string> refusal(const char* method, std::optional<json> params, std::int32_t uid) {
    auto out = call(method, std::move(params), uid);
    EXPECT_FALSE(out);
    if (out) return {0, ""};
    const auto reply = out.error().to_jsonrpc_response(std::nullopt);
    return {reply.code, reply.message.value_or("")};
  }
  // PostgreSQL prints a row value as one text with booleans as t and f, so the fresh row reads
  // (5,15,30,8,t,t,t,f). The order of the columns here fixes how the expected texts have to be
  // written.
  static std::string row() {
    return scalar("SELECT row(max_failed_attempts, failed_attempts_window_minutes, lockout_duration_minutes, "
                  "password_min_length, password_require_uppercase, password_require_lowercase, "
                  "password_require_digits, password_require_special)::text FROM management.auth_security_settings");
  }
};

TEST_F(AuthSettings, ReadShowsTheLockoutPolicyOnlyToPrivilege9001) {
  // A zero duration must still show up in the answer as 0 and not be dropped as if it were unset.
  sql("UPDATE management.auth_security_settings SET lockout_duration_minutes = 0");
  EXPECT_EQ(data(call("auth-security-settings-get", std::nullopt, 851)).dump(),
            R"({"failed_attempts_window_minutes":15,"lockout_duration_minutes":0,"max_failed_attempts":5,)"
            R"("password_min_length":8,"password_require_digits":true,"password_require_lowercase":true,)"
            R"("password_require_special":false,"password_require_uppercase":true})");
  // What 852 sees: the same document without the three lockout members, which are left out and not
  // shown as null.
  const std::string policy =
      R"({"password_min_length":8,"password_require_digits":true,"password_require_lowercase":true,)"
      R"("password_require_special":false,"password_require_uppercase":true})";
  // The method takes no parameters, yet absent ones, an unknown key, an empty array and null are
  // all accepted and change nothing in the answer.
  for (const auto& p : {std::optional<json>(), std::optional<json>(json{{"x", 1}}), std::optional<json>(json::array()),
                        std::optional<json>(json(nullptr))})
    EXPECT_EQ(data(call("auth-security-settings-get", p, 852)).dump(), policy);
  // An array with an element and a bare string are refused; only the code is compared here.
  EXPECT_EQ(refusal("auth-security-settings-get", json::array({1}), 852).first, -32602);
  EXPECT_EQ(refusal("auth-security-settings-get", json("x"), 852).first, -32602);

  // With the row gone both views get the same error, so the reduced view does not hide that the
  // settings are missing.
  sql("DELETE FROM management.auth_security_settings");
  for (std::int32_t uid : {851, 852})
    EXPECT_EQ(refusal("auth-security-settings-get", std::nullopt, uid),
              (std::pair<int, std::string>{-29101, "Security settings not found"}));
}

// A change is recorded once, with the values it replaced; a refused one is not recorded.
TEST_F(AuthSettings, ChangesAreAuditedWithOldAndNewValues) {
  router_test::ScopedSecurityLog log(services());
  ASSERT_TRUE(log.started());
  // Events written by other tests would join the aggregate below, so they are removed before the
  // calls.
  sql("DELETE FROM security.security_event_log WHERE event_type = 'config.security_settings_changed'");

  // The returned data is not needed, but data() still fails the test if this change is refused.
  data(call("auth-security-settings-set", json{{"max_failed_attempts", 9}, {"password_require_special", true}}, 851));
  // Two different refusals follow: a value out of range from a caller who may change settings,
  // then a valid value from one whose scope is too narrow. Neither may leave an event.
  refusal("auth-security-settings-set", json{{"max_failed_attempts", 0}}, 851);
  refusal("auth-security-settings-set", json{{"max_failed_attempts", 7}}, 853);
  // The log is stopped before its table is read, since the query expects the event to be there
  // already.
  log.stop();

  // Both sides are parsed, so key order and spacing do not matter. The array must hold exactly one
  // event, and its changes must list just the two columns given, each with the value it had
  // before.
  EXPECT_EQ(json::parse(scalar("SELECT json_agg(json_build_object('user', user_id, 'object', object_type, 'result', "
                               "result, 'details', details) ORDER BY id) FROM security.security_event_log "
                               "WHERE event_type = 'config.security_settings_changed'")),
            json::parse(R"([{"user": 851, "object": "auth_security_settings", "result": "success", "details": {
              "changes": {"max_failed_attempts": {"old": 5, "new": 9},
                          "password_require_special": {"old": false, "new": true}}}}])"));
}

TEST_F(AuthSettings, ChangeSetsOnlyTheGivenColumns) {
  const std::string seeded = "(5,15,30,8,t,t,t,f)";
  const struct {
    const char* name;
    // Optional, so that absent parameters and an explicit null are two separate cases.
    std::optional<json> params;
    std::string after;
  } cases[] = {
      {"one column", json{{"max_failed_attempts", 5 + 1}}, "(6,15,30,8,t,t,t,f)"},
      {"permanent lock and the flags",
       json{{"lockout_duration_minutes", 0}, {"password_require_special", true}, {"password_require_uppercase", false}},
       "(5,15,0,8,f,t,t,t)"},
      {"largest values", json{{"max_failed_attempts", 2147483647}, {"password_min_length", 2147483647}},
       "(2147483647,15,30,2147483647,t,t,t,f)"},
      {"by position", json::array({1, 2, 3, 4, false, false, false, true}), "(1,2,3,4,f,f,f,t)"},
      {"nothing", json::object(), seeded},
      {"null", json(nullptr), seeded},
      {"absent", std::nullopt, seeded},
      {"eight nulls", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), seeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the seeded values; otherwise the 6 written by the first case would
    // still be there in the second, which expects 5.
    sql("UPDATE management.auth_security_settings SET max_failed_attempts = 5, failed_attempts_window_minutes = 15, "
        "lockout_duration_minutes = 30, password_min_length = 8, password_require_uppercase = true, "
        "password_require_lowercase = true, password_require_digits = true, password_require_special = false");
    // The answer is an empty object whether or not a column changed, so the row itself has to be
    // read back.
    EXPECT_EQ(data(call("auth-security-settings-set", c.params, 851)), json::object());
    EXPECT_EQ(row(), c.after);
  }
}

TEST_F(AuthSettings, ChangeRefusals) {
  // Builds the expected text of a range error. For ("max_failed_attempts", 1, 0) it gives
  // max_failed_attempts: Validation error: range [{"min": Number(1.0), "value": Number(0)}], the
  // minimum with a decimal part and the value without one.
  const auto range = [](const char* field, int min, long long value) {
    return std::string(field) + ": Validation error: range [{\"min\": Number(" + std::to_string(min) +
           ".0), \"value\": Number(" + std::to_string(value) + ")}]";
  };
  const struct {
    const char* name;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    // An empty message means that only the code is compared, as for the number beyond 32 bits.
    std::string message;
  } cases[] = {
      {"lockout below 0", json{{"lockout_duration_minutes", -1}}, 851, -32602,
       range("lockout_duration_minutes", 0, -1)},
      {"attempts 0", json{{"max_failed_attempts", 0}}, 851, -32602, range("max_failed_attempts", 1, 0)},
      {"window 0", json{{"failed_attempts_window_minutes", 0}}, 851, -32602,
       range("failed_attempts_window_minutes", 1, 0)},
      {"length 0", json{{"password_min_length", 0}}, 851, -32602, range("password_min_length", 1, 0)},
      {"three at 0", json{{"max_failed_attempts", 0}, {"failed_attempts_window_minutes", 0}, {"password_min_length", 0}},
       851, -32602,
       range("max_failed_attempts", 1, 0) + "\n" + range("failed_attempts_window_minutes", 1, 0) + "\n" +
           range("password_min_length", 1, 0)},
      {"beyond 32 bits", json{{"max_failed_attempts", 2147483648LL}}, 851, -32602, ""},
      {"nine elements", json::array({1, 2, 3, 4, true, true, true, true, true}), 851, -32602,
       "invalid length 9, expected fewer elements in array"},
      {"seven elements", json::array({1, 2, 3, 4, true, true, true}), 851, -32602,
       "invalid length 7, expected struct Params with 8 elements"},
      {"a string", json("x"), 851, -32602, R"(invalid type: string "x", expected struct Params)"},
      {"tenant-scoped caller", json{{"max_failed_attempts", 9}}, 853, -403, "Access denied"},
      {"bad value beats the scope", json{{"max_failed_attempts", 0}}, 853, -32602, range("max_failed_attempts", 1, 0)},
      {"reader without the method", json{{"max_failed_attempts", 9}}, 852, -403, "Access denied"},
  };
  // The cases also pin the order of the checks. User 853 gets -403 for a valid value but -32602
  // for 0, so values are checked before the scope. Three bad fields are reported together, one per
  // line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, message] = refusal("auth-security-settings-set", c.params, c.uid);
    EXPECT_EQ(code, c.code);
    if (!c.message.empty()) EXPECT_EQ(message, c.message);
  }
  // The row is not reset between cases, so one look at the end covers them all.
  EXPECT_EQ(row(), "(5,15,30,8,t,t,t,f)") << "no refused call changed the row";

  // Without the row nothing is changed, and the call says so rather than answering {}.
  sql("DELETE FROM management.auth_security_settings");
  // A call that asks for no change must report the missing row too.
  for (const auto& p : {std::optional<json>(json{{"max_failed_attempts", 9}}), std::optional<json>()})
    EXPECT_EQ(refusal("auth-security-settings-set", p, 851),
              (std::pair<int, std::string>{-29101, "Security settings not found"}));
}

TEST_F(AuthSettings, DatabaseFailuresCarryTheDatabaseText) {
  // Renaming the table makes both queries fail in the database while its rows stay intact.
  sql("ALTER TABLE management.auth_security_settings RENAME TO hidden_auth_security_settings");
  const auto get = refusal("auth-security-settings-get", std::nullopt, 851);
  const auto set = refusal("auth-security-settings-set", json{{"max_failed_attempts", 9}}, 851);
  // The name is put back before anything is asserted on the replies, because the SetUp of the next
  // test writes to this table.
  sql("ALTER TABLE management.hidden_auth_security_settings RENAME TO auth_security_settings");
  for (const auto& [code, message] : {get, set}) {
    EXPECT_EQ(code, -29102);
    // The reply must carry the database's own text, recognised by the table name in it.
    EXPECT_NE(message.find("auth_security_settings"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace methods_auth_security_settings_test
