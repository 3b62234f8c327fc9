// The account-managing user methods end to end through the router: creation and removal,
// passwords and their reach, remote networks and virtual hosts, parameters and unlocking.
#include <algorithm>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "core/security/event_types.hpp"
#include "road/audit.hpp"
#include "road/intake.hpp"
#include "road/journal_claim.hpp"
#include "nivaro_observability/testing.hpp"
#include "router/router_fixture.hpp"

namespace methods_user_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Callers: 1 the seeded administrator (every right, unscoped). 901 holds the user rights and the
// password privilege through one assignment scoped to vDC 1; 907 only self service.
// Password targets: 902 in vDC 1, 903 in vDC 2, 904 in vDCs 1 and 2, 905 holding a global role,
// 906 without roles, 5 a built-in account in vDC 1.
class UserManagement : public router_test::RouterDb {
 protected:
  // Seeds once for the suite after the base setup has provided db_, and returns early without it.
  // The tests share these accounts and change some of them, so a test that alters a shared account
  // or setting in a way others could notice puts it back.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    // An assignment without a row in user_role_scope counts as global, which is how 905 differs
    // from 902 although both hold role 972. User 904 has two scope rows for one assignment, and
    // 906 has no assignment. The password policy is fixed here because the expected refusal codes
    // depend on it: eight characters, with an uppercase letter, a lowercase letter and a digit.
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (7200, 1), (7201, 1), (7202, 1),
        (7205, 1), (7206, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (971, 'tenant keeper'), (972, 'tenant user');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (971, 7200), (971, 7201), (971, 7202),
        (971, 7205), (971, 7206), (971, 7208), (971, 7100), (972, 7100);
      INSERT INTO management.an_user (id, name, active) VALUES (901, 'keeper', true), (902, 'tenant_one', true),
        (903, 'tenant_two', true), (904, 'tenant_both', true), (905, 'everywhere', true), (906, 'roleless', true),
        (907, 'selfish', true), (5, 'builtin', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (901, 971), (902, 972), (903, 972), (904, 972),
        (905, 972), (907, 972), (5, 972);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (901, 971, 1, 1),
        (902, 972, 1, 1), (903, 972, 1, 2), (904, 972, 1, 1), (904, 972, 1, 2), (907, 972, 1, 1), (5, 972, 1, 1);
      UPDATE management.auth_security_settings SET password_min_length = 8, password_require_uppercase = true,
        password_require_lowercase = true, password_require_digits = true, password_require_special = false;
    )");
  }

  // The last argument chooses the kind of caller: with temp_token set, the fixture's caller
  // presents a temporary token instead of an ordinary login.
  static router_test::RouteOutcome call(const char* method, std::int32_t uid, std::optional<json> params = {},
                                        bool temp_token = false) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid, temp_token));
  }
  // Meant for calls that should succeed: a refusal is recorded as a failure and a JSON null is
  // returned, so the test continues. Use answer() when the code or message itself is under test.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    return out->result->at("data");
  }
  // The code and message a client would see, or (0, "") for a success.
  static std::pair<int, std::string> answer(const char* method, std::int32_t uid, std::optional<json> params,
                                            bool temp_token = false) {
    // The request is kept in a local because its id is needed again after routing to build the
    // reply.
    auto request = JsonRpcRequest::create(method, std::move(params));
    auto out = route(request, caller(uid, temp_token));
    // Success becomes code 0 with an empty message, so a table can hold accepted and refused cases
    // side by side.
    if (out) return {0, ""};
    const auto reply = out.error().to_jsonrpc_response(request.id);
    return {reply.code, reply.message.value_or("")};
  }
  // The inner select sits inside coalesce so that an account without a password row still gives
  // one result, the empty text, instead of no row.
  static std::string hash_of(std::int32_t uid) {
    return scalar("SELECT coalesce((SELECT assword FROM auth_creds.asswords WHERE user_id = " + std::to_string(uid) +
                  "), '')");
  }
  // Gives the account one session and one temporary token that is valid for five minutes, so that
  // a test can check whether an operation ends them. Callers pass their own token_hash when "t"
  // will not do.
  static void give_session_and_token(std::int32_t uid, const std::string& token_hash = "t") {
    sql("INSERT INTO management.user_session (uid, token, cookie, ts) VALUES (" + std::to_string(uid) +
        ", 'tok', 'c" + std::to_string(uid) + "', now());"
        "INSERT INTO management.temp_token (uid, token_hash, created_at, expires_at) VALUES (" +
        std::to_string(uid) + ", '" + token_hash + "', now(), now() + interval '5 minutes')");
  }
  // The count comes back as text, so compare it with "0" or "1". The condition is pasted into the
  // statement as it stands.
  static std::string count(const std::string& table, const std::string& where) {
    return scalar("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

struct Refusal {
  const char* name;
  const char* method;
  std::optional<json> params;
  std::int32_t uid;
  int code;
  const char* message;
};

// The fixture's answer() is a protected member, so this free function cannot name it and the tests
// pass its address. Default arguments do not travel through a function pointer, hence the explicit
// false: the cases run here use an ordinary login, and temporary-token cases need their own loop.
void expect_refusals(std::span<const Refusal> cases,
                     std::pair<int, std::string> (*answer)(const char*, std::int32_t, std::optional<json>, bool)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, message] = answer(c.method, c.uid, c.params, false);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(UserManagement, CreateStoresANewAccountThatMustSetItsPassword) {
  const json created = data(call("user-create", 1, json{{"name", "Alice,_-x"}}));
  // The answer must hold nothing but the id. The assertion is fatal because the rest of the test
  // depends on that id.
  ASSERT_EQ(created.size(), 1u) << created.dump();
  const auto id = std::to_string(created.at("id").get<std::int32_t>());
  // Joining NULL with || would turn the whole text into NULL, so a missing full name is spelled
  // out as the word NULL and the other columns stay visible.
  EXPECT_EQ(scalar("SELECT name || '|' || coalesce(fullname, 'NULL') || '|' || must_change_password::text || '|' || "
                   "active::text FROM management.an_user WHERE id = " + id),
            "Alice,_-x|NULL|true|true");
  EXPECT_EQ(hash_of(std::stoi(id)), "") << "no password yet";

  // These cases separate a full name that is absent or null, stored as NULL, from an empty one,
  // stored as empty text. Names of 4 and 41 characters are the accepted limits; 3 and 42 are
  // refused further down.
  const struct {
    const char* name;
    json params;
    const char* fullname;
  } stored[] = {
      {"full name null", json{{"name", "bob_null"}, {"fullname", nullptr}}, "NULL"},
      {"full name empty", json{{"name", "bob_empty"}, {"fullname", ""}}, ""},
      {"array form", json::array({"bob_array", "Bob A"}), "Bob A"},
      {"array with a null full name", json::array({"bob_arraynull", nullptr}), "NULL"},
      {"four characters", json{{"name", "abcd"}}, "NULL"},
      {"forty-one characters", json{{"name", std::string(41, 'z')}}, "NULL"},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.name);
    const json out = data(call("user-create", 1, c.params));
    EXPECT_EQ(scalar("SELECT coalesce(fullname, 'NULL') FROM management.an_user WHERE id = " +
                     std::to_string(out.value("id", 0))),
              c.fullname);
  }

  // The name check must look at the whole text: "valid" followed by a line break is refused even
  // though the visible part would pass. In object form the full name may be left out, but the
  // array form needs both elements, so one element is a params error. The name "keeper" is taken
  // by user 901 from the suite setup.
  const Refusal refused[] = {
      {"three characters", "user-create", json{{"name", "abc"}}, 1, -22505, "Bad name param value"},
      {"forty-two characters", "user-create", json{{"name", std::string(42, 'z')}}, 1, -22505, "Bad name param value"},
      {"a digit", "user-create", json{{"name", "user1"}}, 1, -22505, "Bad name param value"},
      {"a space", "user-create", json{{"name", "us er"}}, 1, -22505, "Bad name param value"},
      {"a dot", "user-create", json{{"name", "us.er"}}, 1, -22505, "Bad name param value"},
      {"a letter outside ASCII", "user-create", json{{"name", "us\xc3\xa9r"}}, 1, -22505, "Bad name param value"},
      {"a trailing line break", "user-create", json{{"name", "valid\n"}}, 1, -22505, "Bad name param value"},
      {"no name", "user-create", json::object(), 1, -32602, "missing field `name`"},
      {"a one-element array", "user-create", json::array({"lonely"}), 1, -32602,
       "invalid length 1, expected struct Params with 2 elements"},
      {"a taken name", "user-create", json{{"name", "keeper"}}, 1, -22516, "User with name 'keeper' exists already"},
      {"a caller held within a vDC", "user-create", json{{"name", "scoped_made"}}, 901, -403, "Access denied"},
  };
  expect_refusals(refused, &answer);
  // A refusal must also leave no row behind, so the table is checked as well as the code.
  EXPECT_EQ(count("management.an_user", "name = 'scoped_made'"), "0");
}

TEST_F(UserManagement, DeleteEndsTheAccountAndHandsOverWhatItOwned) {
  // The test deletes an account of its own making, which leaves the suite's shared accounts intact
  // for the other tests.
  const auto id = data(call("user-create", 1, json{{"name", "leaving"}})).at("id").get<std::int32_t>();
  const auto ids = std::to_string(id);
  give_session_and_token(id, "leaving-token");
  // The account gets a role, a scope and one network edge, so there is something to clean up in
  // each place. The second edge belongs to 902 and must keep its owner.
  sql("INSERT INTO management.user_role (user_id, role_id) VALUES (" + ids + ", 972);"
      "INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (" + ids + ", 972, 1, 3);"
      "INSERT INTO network.an_edge (id, vm_id, owner) VALUES ('00000000-0000-0000-0000-0000000000e1', 0, " + ids +
      "), ('00000000-0000-0000-0000-0000000000e2', 0, 902)");

  // The id is sent as text and by position here, and as a number in an object for the second
  // removal below, so both forms are covered.
  EXPECT_EQ(data(call("user-delete", 1, json::array({ids}))), json::object());
  // The row is kept: the account turns inactive, its name gets the suffix "_inact_" with digits,
  // and the modified time is set.
  EXPECT_EQ(scalar("SELECT active::text || '|' || (name ~ '^leaving_inact_[0-9]+$')::text || '|' || "
                   "(modified IS NOT NULL)::text FROM management.an_user WHERE id = " + ids),
            "false|true|true");
  const std::vector<std::pair<std::string, std::string>> emptied = {{"management.user_session", "uid = " + ids},
                                                                     {"management.temp_token", "uid = " + ids},
                                                                     {"management.user_role", "user_id = " + ids},
                                                                     {"management.user_role_scope", "user_id = " + ids}};
  for (const auto& [table, where] : emptied) EXPECT_EQ(count(table, where), "0") << table;
  // Ordered by edge id, the result "1,902" reads as follows: the first edge moved from the removed
  // account to user 1, who is also the caller here, and the second was left alone.
  EXPECT_EQ(scalar("SELECT string_agg(owner::text, ',' ORDER BY id) FROM network.an_edge"), "1,902");

  // The name is free again; removing the inactive account once more appends a second suffix.
  EXPECT_TRUE(call("user-create", 1, json{{"name", "leaving"}}));
  // Removal works by id and does not require an active account, so the second call succeeds and
  // the suffix is added to the name that already has one.
  EXPECT_EQ(data(call("user-delete", 1, json{{"id", id}})), json::object());
  EXPECT_EQ(scalar("SELECT (name ~ '^leaving_inact_[0-9]+_inact_[0-9]+$')::text FROM management.an_user WHERE id = " +
                   ids),
            "true");

  // Text ids are converted first and then meet the same range check as numbers: "-1" gives the
  // range message, while "12a" already fails in the conversion. Id 999999 is well formed and fails
  // at the lookup.
  const Refusal refused[] = {
      {"a built-in account", "user-delete", json{{"id", 9}}, 1, -22610, "Build-it users removal prohibited"},
      {"no such account", "user-delete", json{{"id", 999999}}, 1, -22606, "Specified user was not found"},
      {"a negative id", "user-delete", json{{"id", -1}}, 1, -32602,
       R"(id: Validation error: range [{"min": Number(0.0), "value": Number(-1)}])"},
      {"a negative id as text", "user-delete", json{{"id", "-1"}}, 1, -32602,
       R"(id: Validation error: range [{"min": Number(0.0), "value": Number(-1)}])"},
      {"text that is no number", "user-delete", json{{"id", "12a"}}, 1, -32602, "invalid digit found in string"},
      {"a caller held within a vDC", "user-delete", json{{"id", 906}}, 901, -403, "Access denied"},
  };
  expect_refusals(refused, &answer);
  // The refused call by 901 must not have deactivated its target.
  EXPECT_EQ(count("management.an_user", "id = 906 AND active"), "1");
  // Only the code is compared here: a floating-point id is refused even when its fraction is zero.
  EXPECT_EQ(answer("user-delete", 1, json{{"id", 12.0}}).first, -32602);
}

// The policy's rules in their order, the password's shape, and the byte limit of bcrypt.
TEST_F(UserManagement, SetPasswordAppliesThePolicy) {
  // Several passwords break a single rule so that the code identifies it. "Abcdefg" breaks two,
  // being seven characters long and without a digit, and must report the length, which shows the
  // order of the checks. "Abc 12345" meets the length, letter and digit rules, so its space alone
  // causes the refusal. The 73-byte case is 3 characters plus 70. Whole-number ids written as 42.0
  // are refused as well.
  const Refusal refused[] = {
      {"too short, and no digit", "user-set-password", json{{"id", 906}, {"password", "Abcdefg"}}, 1, -22730,
       "Password is too short"},
      {"eight Cyrillic letters pass the length, lack an ASCII capital", "user-set-password",
       json{{"id", 906}, {"password", "\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4\xd0\xb5\xd0\xb6\xd0\xb7"}}, 1, -22731,
       "Password must contain at least one uppercase letter"},
      {"no small letter", "user-set-password", json{{"id", 906}, {"password", "ABCDEFG1"}}, 1, -22732,
       "Password must contain at least one lowercase letter"},
      {"no digit", "user-set-password", json{{"id", 906}, {"password", "Abcdefgh"}}, 1, -22733,
       "Password must contain at least one digit"},
      {"a space", "user-set-password", json{{"id", 906}, {"password", "Abc 12345"}}, 1, -22712, "Bad password"},
      {"a trailing line break", "user-set-password", json{{"id", 906}, {"password", "Abc12345\n"}}, 1, -22712,
       "Bad password"},
      {"empty", "user-set-password", json{{"id", 906}, {"password", ""}}, 1, -22712, "Bad password"},
      {"73 bytes, which bcrypt would cut", "user-set-password",
       json{{"id", 906}, {"password", "Aa1" + std::string(70, 'x')}}, 1, -22712, "Bad password"},
      {"no password", "user-set-password", json{{"id", 906}}, 1, -32602, "missing field `password`"},
      {"an array of the id only", "user-set-password", json::array({906}), 1, -32602,
       "invalid length 1, expected struct Params with 2 elements"},
      {"an array of three", "user-set-password", json::array({906, "Abcdef12", 1}), 1, -32602,
       "invalid length 3, expected fewer elements in array"},
      {"a fractional id", "user-set-password", json{{"id", 42.0}, {"password", "Abcdef12"}}, 1, -32602,
       "expected i32-compatible number"},
      {"a boolean id", "user-set-password", json{{"id", true}, {"password", "Abcdef12"}}, 1, -32602,
       "expected number or string"},
  };
  expect_refusals(refused, &answer);
  // Account 906 has had no password so far, so an empty hash shows that none of the refused
  // attempts stored anything.
  EXPECT_EQ(hash_of(906), "");

  // With every flag off the name rule still holds.
  sql("UPDATE management.auth_security_settings SET password_require_uppercase = false, "
      "password_require_lowercase = false, password_require_digits = false");
  // The account is named "roleless", so the match ignores case. The password has no digit, and
  // with the digit rule still on the answer would be -22733 instead of the name rule's code.
  EXPECT_EQ(answer("user-set-password", 1, json{{"id", 906}, {"password", "RoLeLeSs"}}),
            std::pair(-22735, std::string("Password must not match the username")));
  // The settings row is shared by the suite, so the rules are switched on again before the next
  // password is set.
  sql("UPDATE management.auth_security_settings SET password_require_uppercase = true, "
      "password_require_lowercase = true, password_require_digits = true");

  // 72 bytes are what bcrypt reads: accepted, and the whole password matches.
  const std::string longest = "Aa1" + std::string(69, 'x');
  // The padded text " 906 " is accepted as an id. The password is 3 characters plus 69, exactly 72
  // bytes, one fewer than the refused case above.
  EXPECT_EQ(answer("user-set-password", 1, json{{"id", " 906 "}, {"password", longest}}).first, 0);
  EXPECT_TRUE(ndd::auth::verify_password(longest, hash_of(906)));

  // Without its settings row the policy cannot be read, and the change is refused instead of going
  // ahead with no policy.
  sql("DELETE FROM management.auth_security_settings");
  EXPECT_EQ(answer("user-set-password", 1, json{{"id", 906}, {"password", "Abcdef12"}}),
            std::pair(-78, std::string("auth_security_settings not found")));
  // The row comes back with the column defaults, not with the values from the suite setup. The
  // passwords set in the tests below have at least nine characters with an uppercase letter, a
  // lowercase letter, a digit and a hyphen; keep new ones to that pattern.
  sql("INSERT INTO management.auth_security_settings (id) VALUES (1)");
}

TEST_F(UserManagement, SetPasswordStoresAStrongHashAndEndsTheSessions) {
  // An administrator's change: the account must change it again, its sessions and tokens end.
  give_session_and_token(902, "admin-reset");
  // Both columns start from values that make the outcome visible: the flag must turn from false to
  // true, while the count of 2 must stay.
  sql("UPDATE management.an_user SET must_change_password = false, failed_login_attempts = 2 WHERE id = 902");
  EXPECT_EQ(data(call("user-set-password", 1, json{{"id", 902}, {"password", "Secret-902a"}})), json::object());
  const std::string hash = hash_of(902);
  // Fatal, because the slices below need the full text: characters 0 to 3 hold the scheme "$2b$"
  // and characters 4 and 5 the two cost digits. On an empty hash substr(4, 2) would throw.
  ASSERT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 4), "$2b$");
  EXPECT_GE(std::stoi(hash.substr(4, 2)), 10) << "bcrypt cost";
  EXPECT_TRUE(ndd::auth::verify_password("Secret-902a", hash));
  // The flag and the count are joined into one text, so "true2" means that a change is required
  // and the two failed logins are still counted. A reset by an administrator does not clear that
  // count; user-unlock does.
  EXPECT_EQ(scalar("SELECT must_change_password::text || failed_login_attempts FROM management.an_user WHERE id = 902"),
            "true2");
  EXPECT_EQ(count("management.user_session", "uid = 902"), "0");
  EXPECT_EQ(count("management.temp_token", "uid = 902"), "0") << "a token of the old password ends too";
  // An administrator may set the current password again.
  EXPECT_EQ(answer("user-set-password", 1, json{{"id", 902}, {"password", "Secret-902a"}}).first, 0);

  // The own password: must differ from the current one; the flag stays; the sessions end.
  sql("UPDATE management.an_user SET must_change_password = false WHERE id = 907");
  // With no id the call applies to the caller. This first change sets a known current password.
  // The session and token are added after it, because a successful change would end them.
  EXPECT_EQ(answer("user-set-password", 907, json{{"password", "Mine-907a"}}).first, 0);
  give_session_and_token(907, "own-change");
  // In array form a null id stands for the caller, in the same way as a missing id in an object.
  EXPECT_EQ(answer("user-set-password", 907, json::array({nullptr, "Mine-907a"})),
            std::pair(-22737, std::string("New password must differ from the current one")));
  EXPECT_EQ(count("management.user_session", "uid = 907"), "1") << "a refused change ends nothing";
  // Naming the own id, here as text, is treated as an own change too: the sessions end, and the
  // flag stays false as the next lines check.
  EXPECT_EQ(answer("user-set-password", 907, json{{"id", "907"}, {"password", "Mine-907b"}}).first, 0);
  EXPECT_EQ(count("management.user_session", "uid = 907"), "0");
  EXPECT_EQ(scalar("SELECT must_change_password::text FROM management.an_user WHERE id = 907"), "false");
  // The password meets the policy and the id is well formed, so the missing account is the reason
  // for the refusal.
  EXPECT_EQ(answer("user-set-password", 1, json{{"id", 999999}, {"password", "Ghost-999a"}}),
            std::pair(-22720, std::string("Specified user was not found")));
}

TEST_F(UserManagement, TemporaryTokenChangesOnlyItsHoldersPassword) {
  const std::string token(96, 'a');  // the digest the fixture's temp-token caller carries
  // The stored token must carry the same digest as the fixture's caller, or the calls below would
  // fail as expired. The flag starts as true so that its clearing can be seen.
  sql("INSERT INTO management.temp_token (uid, token_hash, created_at, expires_at) VALUES (903, '" + token +
      "', now(), now() + interval '5 minutes');"
      "UPDATE management.an_user SET must_change_password = true WHERE id = 903");
  // The own-account rule works on the id after conversion: the padded text " 902 " and the
  // positional form are recognised as another account just like the plain number.
  const Refusal refused[] = {
      {"another account", "user-set-password", json{{"id", 902}, {"password", "Temp-903a"}}, 903, -127,
       "Temp token allows changing own password only"},
      {"another account as padded text", "user-set-password", json{{"id", " 902 "}, {"password", "Temp-903a"}}, 903,
       -127, "Temp token allows changing own password only"},
      {"another account by position", "user-set-password", json::array({902, "Temp-903a"}), 903, -127,
       "Temp token allows changing own password only"},
  };
  // These cases need a caller with a temporary token, which expect_refusals() does not provide, so
  // the loop calls answer() directly with true.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.method, c.uid, c.params, true), std::pair(c.code, std::string(c.message)));
  }
  // The same token still works after three refusals, so a refused attempt does not use it up.
  EXPECT_EQ(answer("user-set-password", 903, json{{"id", 903}, {"password", "Temp-903a"}}, true).first, 0);
  // The holder chose this password, so no further change is demanded, in contrast to the reset by
  // an administrator in the previous test.
  EXPECT_EQ(scalar("SELECT must_change_password::text FROM management.an_user WHERE id = 903"), "false");
  EXPECT_EQ(count("management.temp_token", "uid = 903"), "0");
  // A token is good for one successful change. The second attempt finds no row for it and is
  // refused, and the check that follows shows that the first password is still in force.
  EXPECT_EQ(answer("user-set-password", 903, json{{"password", "Temp-903b"}}, true),
            std::pair(-125, std::string("Temp token expired or invalid")));
  EXPECT_TRUE(ndd::auth::verify_password("Temp-903a", hash_of(903)));
}

// Privilege 7208 held through an assignment scoped to vDC 1 reaches only accounts wholly inside
// vDC 1: never a built-in account, a global role's holder or an account of another tenant.
TEST_F(UserManagement, ATenantHeldResetStaysInItsTenants) {
  // The target's scopes must lie within the caller's. For 901, limited to vDC 1, account 902 with
  // {1} qualifies, but 904 with {1, 2} does not. A global role reaches beyond vDC 1, and an
  // account without roles lies in no vDC, so 905 and 906 are refused too. Account 5 has the same
  // scope as 902 and is refused for being built in.
  const struct {
    const char* name;
    std::int32_t caller;
    std::int32_t target;
    int code;
  } cases[] = {
      {"an account of the caller's tenant", 901, 902, 0},
      {"an account of another tenant", 901, 903, -403},
      {"an account of that and another tenant", 901, 904, -403},
      {"a global role's holder", 901, 905, -403},
      {"an account without roles", 901, 906, -403},
      {"a built-in account of the tenant", 901, 5, -403},
      {"the administrator", 901, 1, -403},
      {"a caller without the privilege", 907, 902, -403},
      {"an unrestricted holder reaches anyone", 1, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier tests may have given the target a password, so a refusal is judged against the hash
    // read just before the call, not against an empty one.
    const std::string before = hash_of(c.target);
    const auto [code, message] =
        answer("user-set-password", c.caller, json{{"id", c.target}, {"password", "Reach-1234"}});
    EXPECT_EQ(code, c.code) << message;
    if (c.code != 0) EXPECT_EQ(hash_of(c.target), before);
  }
}

// Passwords reach no log line at any level, and no stored journal params or audit event.
TEST_F(UserManagement, PasswordsStayOutOfLogsJournalAndAudit) {
  const std::string secret = "Hidden-Pass-77";
  {
    // Capturing at trace level includes the most detailed lines. The enclosing braces limit the
    // capture to the three calls and the checks on them.
    nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Trace);
    // The order matters: this call makes the secret the current password of 902. The third call,
    // in which 902 sets the same password, is then refused with -22737. A success, a denied access
    // and a policy refusal are thus all logged while carrying the secret.
    EXPECT_EQ(answer("user-set-password", 1, json{{"id", 902}, {"password", secret}}).first, 0);
    EXPECT_EQ(answer("user-set-password", 907, json{{"id", 902}, {"password", secret}}).first, -403);
    EXPECT_EQ(answer("user-set-password", 902, json{{"password", secret}}).first, -22737);
    const auto events = capture.events();
    // Without a captured event the loop below would pass without checking anything.
    EXPECT_FALSE(events.empty());
    // The secret could hide in the message or in a structured field, so both are searched. Fields
    // that hold something other than text are skipped by get_if.
    for (const auto& e : events) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields)
        if (const auto* text = std::get_if<std::string>(&f.value)) EXPECT_EQ(text->find(secret), std::string::npos);
    }
  }
  // The journal must hide the password wherever it stands: under its name in an object, or as the
  // second element of an array, with an id or a null before it.
  for (const json& params : {json{{"id", 906}, {"password", secret}}, json::array({906, secret}),
                             json::array({nullptr, secret})}) {
    const auto stored = ndd::road::journal_params(JsonRpcRequest::create("user-set-password", params));
    EXPECT_EQ(stored.dump().find(secret), std::string::npos) << stored.dump();
  }
  // A JSON parser's error repeats the input it last read, which may contain a password. The sample
  // breaks off without a closing quote, so the removal must also work when the quoted part has no
  // end.
  const std::string parser_text =
      "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error - invalid literal; last read: "
      "'{\"password\": " + secret;
  EXPECT_EQ(ndd::road::without_quoted_input(parser_text).find(secret), std::string::npos);

  using ndd::security_log::SecurityEventType;
  // The methods that change something each map to an event type; adding and removing networks or
  // virtual hosts share one. A new method that changes accounts needs a row here, and a reading
  // method belongs in the list below, which must yield no event type.
  const struct {
    const char* method;
    SecurityEventType type;
  } audited[] = {{"user-create", SecurityEventType::UserCreated},
                 {"user-delete", SecurityEventType::UserDeleted},
                 {"user-set-password", SecurityEventType::AuthPasswordChanged},
                 {"user-unlock", SecurityEventType::AuthAccountUnlocked},
                 {"user-params-set", SecurityEventType::UserModified},
                 {"user-remote-add", SecurityEventType::AuthAccessControlChanged},
                 {"user-remote-delete", SecurityEventType::AuthAccessControlChanged},
                 {"user-vhost-add", SecurityEventType::AuthAccessControlChanged},
                 {"user-vhost-delete", SecurityEventType::AuthAccessControlChanged}};
  for (const auto& a : audited) {
    SCOPED_TRACE(a.method);
    EXPECT_EQ(ndd::road::audit_event_type(a.method, true), a.type);
  }
  for (const char* quiet : {"user-params-get", "user-remote-list", "user-vhost-list", "user-get", "user-list"})
    EXPECT_FALSE(ndd::road::audit_event_type(quiet, true)) << quiet;
  // The event must still name the account concerned, as the text "906", while the password from
  // the same params is left out. Details are optional, so they are searched only when present.
  const auto event = ndd::road::build_audit_event(
      "user-set-password", json{{"id", 906}, {"password", secret}}, SecurityEventType::AuthPasswordChanged, 1,
      std::string("admin"), std::string("192.0.2.1"), ndd::core::Uuid{}, true);
  EXPECT_EQ(event.object_id, std::optional<std::string>("906"));
  if (event.details) EXPECT_EQ(event.details->dump().find(secret), std::string::npos);
}

TEST_F(UserManagement, RemoteNetworksAreAddedListedAndDeleted) {
  // Four spellings are accepted: a bare address, a network with a dotted mask, an IPv6 network by
  // position, and an address with host bits set. The IPv6 prefix 16 is the shortest accepted here;
  // 15 is refused below.
  for (const json& params : {json{{"user_id", 906}, {"remote", "10.1.2.3"}},
                             json{{"user_id", "906"}, {"remote", "10.0.0.0/255.255.255.0"}},
                             json::array({906, "2001:db8::/16"}), json{{"user_id", 906}, {"remote", "10.0.0.5/8"}}})
    EXPECT_EQ(data(call("user-remote-add", 1, params)), json::object()) << params.dump();
  EXPECT_EQ(data(call("user-remote-list", 1, json{{"user_id", "906"}})),
            json::array({"10.0.0.5/8", "10.0.0.0/24", "10.1.2.3/32", "2001:db8::/16"}))
      << "the database's network order";
  // A user id without an account gives an empty list, not an error.
  EXPECT_EQ(data(call("user-remote-list", 1, json{{"user_id", 123456}})), json::array());

  // The bare address finds the row stored as /32. This deletion must come before the table below,
  // where the same request is expected to find nothing.
  EXPECT_EQ(data(call("user-remote-delete", 1, json{{"user_id", 906}, {"remote", "10.1.2.3"}})), json::object());
  // A malformed network and an unsuitable prefix have separate codes: /33 is no valid IPv4 network
  // and gives -24712, while /7 is valid but too wide and gives -24713. The NUL case passes its
  // length of 11, since the string would otherwise end after 10.0.0.1. Deleting does not limit the
  // prefix, so /4 gets as far as the lookup. Listing tells a missing, a null and a non-numeric id
  // apart, and 2147483648 is one above the 32-bit maximum.
  const Refusal refused[] = {
      {"a network held already", "user-remote-add", json{{"user_id", 906}, {"remote", "10.0.0.0/24"}}, 1, -24714,
       "User ID==906 has remote 10.0.0.0/24 already"},
      {"prefix 7", "user-remote-add", json{{"user_id", 906}, {"remote", "10.0.0.0/7"}}, 1, -24713,
       "remote param has mask out of range 8..32"},
      {"prefix 0", "user-remote-add", json{{"user_id", 906}, {"remote", "0.0.0.0/0"}}, 1, -24713,
       "remote param has mask out of range 8..32"},
      {"IPv6 prefix 15", "user-remote-add", json{{"user_id", 906}, {"remote", "2001:db8::/15"}}, 1, -24713,
       "remote param has mask out of range 8..32"},
      {"prefix 33", "user-remote-add", json{{"user_id", 906}, {"remote", "10.0.0.0/33"}}, 1, -24712,
       "remote param value is not CIDR"},
      {"two slashes", "user-remote-add", json{{"user_id", 906}, {"remote", "10.0.0.0/24/1"}}, 1, -24712,
       "remote param value is not CIDR"},
      {"an octet above 255", "user-remote-add", json{{"user_id", 906}, {"remote", "10.0.0.256"}}, 1, -24712,
       "remote param value is not CIDR"},
      {"a host name", "user-remote-add", json{{"user_id", 906}, {"remote", "example.org"}}, 1, -24712,
       "remote param value is not CIDR"},
      {"a NUL byte inside", "user-remote-add", json{{"user_id", 906}, {"remote", std::string("10.0.0.1\0/8", 11)}}, 1,
       -24712, "remote param value is not CIDR"},
      {"a gapped netmask", "user-remote-add", json{{"user_id", 906}, {"remote", "10.0.0.0/255.0.255.0"}}, 1, -24712,
       "remote param value is not CIDR"},
      {"a fractional user id", "user-remote-add", json{{"user_id", 42.5}, {"remote", "10.0.0.1"}}, 1, -32602,
       "invalid type: floating point `42.5`, expected an integer or a numeric string"},
      {"a one-element array", "user-remote-add", json::array({906}), 1, -32602,
       "invalid length 1, expected struct Params with 2 elements"},
      {"a caller held within a vDC", "user-remote-add", json{{"user_id", 906}, {"remote", "10.9.0.0/16"}}, 901, -403,
       "Access denied"},
      {"a row that is gone", "user-remote-delete", json{{"user_id", 906}, {"remote", "10.1.2.3"}}, 1, -24814,
       "User ID==906 has no remote 10.1.2.3"},
      {"another prefix", "user-remote-delete", json{{"user_id", 906}, {"remote", "10.0.0.0/25"}}, 1, -24814,
       "User ID==906 has no remote 10.0.0.0/25"},
      {"any prefix passes the check", "user-remote-delete", json{{"user_id", 906}, {"remote", "10.0.0.0/4"}}, 1,
       -24814, "User ID==906 has no remote 10.0.0.0/4"},
      {"no network", "user-remote-delete", json{{"user_id", 906}, {"remote", "ten"}}, 1, -24812,
       "remote param value is not CIDR"},
      {"a caller held within a vDC", "user-remote-delete", json{{"user_id", 906}, {"remote", "10.0.0.0/24"}}, 901,
       -403, "Access denied"},
      {"list without params", "user-remote-list", std::nullopt, 1, -24504, "user_id param has been ommited"},
      {"list with an empty object", "user-remote-list", json::object(), 1, -24504, "user_id param has been ommited"},
      {"list with an array", "user-remote-list", json::array({906}), 1, -24504, "user_id param has been ommited"},
      {"list with a null user id", "user-remote-list", json{{"user_id", nullptr}}, 1, -24505, "user_id param is NULL"},
      {"list with letters", "user-remote-list", json{{"user_id", "abc"}}, 1, -24506,
       "user_id param value is not numeric"},
      {"list with spaced digits", "user-remote-list", json{{"user_id", "4 2"}}, 1, -24506,
       "user_id param value is not numeric"},
      {"list above the range", "user-remote-list", json{{"user_id", 2147483648LL}}, 1, -24506,
       "user_id param value is not numeric"},
      {"list by a caller held within a vDC", "user-remote-list", json{{"user_id", 906}}, 901, -403, "Access denied"},
  };
  expect_refusals(refused, &answer);
  // Compared with the first listing, just the deleted address is gone: the refused additions and
  // deletions changed nothing.
  EXPECT_EQ(data(call("user-remote-list", 1, json{{"user_id", 906}})),
            json::array({"10.0.0.5/8", "10.0.0.0/24", "2001:db8::/16"}));
}

TEST_F(UserManagement, VirtualHostsAreAddedListedAndDeleted) {
  const std::string wide(300, 'x');
  const std::string cyrillic5 = "\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4";
  std::string cyrillic300;
  // Each letter takes two bytes, so the name is 300 characters long but 600 bytes. It must be
  // accepted, which shows that the limit of 512 counts characters.
  for (int i = 0; i < 300; ++i) cyrillic300 += "\xd0\xb0";
  // The lengths 5 and 512 are the accepted limits. The padded name checks that surrounding spaces
  // are neither trimmed nor refused.
  for (const std::string& name : {std::string("vhost"), std::string(512, 'v'), cyrillic5, cyrillic300,
                                  std::string(" padded ")})
    EXPECT_EQ(data(call("user-vhost-add", 1, json{{"user_id", "906"}, {"vhost", name}})), json::object());
  const json listed = data(call("user-vhost-list", 1, json{{"user_id", 906}}));
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), json(" padded ")), listed.end()) << "kept as sent";
  // The spaces belong to the stored name, so the deletion has to send them too.
  EXPECT_EQ(data(call("user-vhost-delete", 1, json::array({906, " padded "}))), json::object());
  EXPECT_EQ(data(call("user-vhost-list", 1, json{{"user_id", 906}})).size(), 4u);
  EXPECT_EQ(data(call("user-vhost-list", 1, json{{"user_id", 123456}})), json::array());

  // Lengths of 4 and 513 lie just outside the limits. Deleting checks the length before the
  // lookup, so "four" gives -24912 rather than the code for a missing name. "VHOST" does not match
  // the stored "vhost", as names are compared with regard to case. The add, delete and list
  // methods each have their own range of codes.
  const Refusal refused[] = {
      {"four characters", "user-vhost-add", json{{"user_id", 906}, {"vhost", "four"}}, 1, -24812,
       "vhost param has bad length"},
      {"513 characters", "user-vhost-add", json{{"user_id", 906}, {"vhost", std::string(513, 'v')}}, 1, -24812,
       "vhost param has bad length"},
      {"a name held already", "user-vhost-add", json{{"user_id", 906}, {"vhost", "vhost"}}, 1, -24814,
       "User ID==906 has vhost vhost already"},
      {"a caller held within a vDC", "user-vhost-add", json{{"user_id", 906}, {"vhost", "other"}}, 901, -403,
       "Access denied"},
      {"delete four characters", "user-vhost-delete", json{{"user_id", 906}, {"vhost", "four"}}, 1, -24912,
       "vhost param has bad length"},
      {"delete a name not held", "user-vhost-delete", json{{"user_id", 906}, {"vhost", "VHOST"}}, 1, -24914,
       "User ID==906 has no vhost VHOST"},
      {"list without params", "user-vhost-list", std::nullopt, 1, -24604, "user_id param has been ommited"},
      {"list with an empty object", "user-vhost-list", json::object(), 1, -24604, "user_id param has been ommited"},
      {"list with a null user id", "user-vhost-list", json{{"user_id", nullptr}}, 1, -24605, "user_id param is NULL"},
      {"list with a fraction", "user-vhost-list", json{{"user_id", 9.5}}, 1, -24606,
       "user_id param value is not numeric"},
      {"list by a caller held within a vDC", "user-vhost-list", json{{"user_id", 906}}, 901, -403, "Access denied"},
  };
  expect_refusals(refused, &answer);
}

TEST_F(UserManagement, ParametersBelongToTheCaller) {
  // Before anything has been stored the answer is a JSON null, not an empty object.
  EXPECT_EQ(data(call("user-params-get", 907)), json(nullptr));
  // The time of the last modification is remembered, because saving parameters must not count as a
  // change to the account. A dash stands for NULL, so the comparison works either way.
  const std::string modified = scalar("SELECT coalesce(modified::text, '-') FROM management.an_user WHERE id = 907");
  // The members "auth" and "api_version" are sent along with the parameters but must not be
  // stored; the next reading shows the other three without them.
  EXPECT_EQ(data(call("user-params-set", 907,
                      json{{"theme", "dark"}, {"auth", {{"cookie", "c"}}}, {"api_version", 2},
                           {"b", 1}, {"a", {{"list", {1, 2}}}}})),
            json::object());
  EXPECT_EQ(data(call("user-params-get", 907, json{{"ignored", 1}})).dump(),
            R"({"a":{"list":[1,2]},"b":1,"theme":"dark"})");
  // A second call replaces the stored object: "theme", "a" and "b" must be gone afterwards. The
  // reading that follows also shows that an empty array is accepted where no params are needed.
  EXPECT_EQ(data(call("user-params-set", 907, json{{"only", true}})), json::object());
  EXPECT_EQ(data(call("user-params-get", 907, json::array())), (json{{"only", true}})) << "replaced, not merged";
  EXPECT_EQ(scalar("SELECT coalesce(modified::text, '-') FROM management.an_user WHERE id = 907"), modified);
  sql("UPDATE management.an_user SET active = false WHERE id = 907");
  EXPECT_EQ(data(call("user-params-get", 907)), (json{{"only", true}})) << "an inactive account reads too";
  // Account 907 is shared with other tests, so it is made active again.
  sql("UPDATE management.an_user SET active = true WHERE id = 907");

  // Setting needs an object: missing params have a code of their own, and an array is refused by
  // its type. Reading accepts an empty array but not one with an element.
  const Refusal refused[] = {
      {"set without params", "user-params-set", std::nullopt, 907, -34000, "No params at all"},
      {"set with an array", "user-params-set", json::array({1}), 907, -32602, "invalid type: sequence, expected a map"},
      {"get with a one-element array", "user-params-get", json::array({1}), 907, -32602,
       "invalid length 1, expected fewer elements in array"},
  };
  expect_refusals(refused, &answer);
}

TEST_F(UserManagement, UnlockClearsTheLockoutState) {
  // The state is a fragment of an UPDATE, so each case begins from its own lock. The permanent
  // lock leaves first_failed_at unset and takes over the NULL that the unlocking before it left
  // behind.
  const struct {
    const char* name;
    const char* state;
  } locks[] = {
      {"a running lock", "failed_login_attempts = 5, first_failed_at = now(), locked_until = now() + interval '1 day'"},
      {"an ended lock", "failed_login_attempts = 5, first_failed_at = now(), locked_until = now() - interval '1 day'"},
      {"a count in progress", "failed_login_attempts = 2, first_failed_at = now(), locked_until = NULL"},
      {"a permanent lock", "failed_login_attempts = 3, locked_until = now() + interval '36500 days'"},
  };
  for (const auto& l : locks) {
    SCOPED_TRACE(l.name);
    // The modified time is set to a fixed value so that the check below can tell whether unlocking
    // touched it.
    sql(std::string("UPDATE management.an_user SET modified = '2024-01-01 00:00:00+00', ") + l.state + " WHERE id = 906");
    EXPECT_EQ(data(call("user-unlock", 1, json::array({906}))), (json{{"id", 906}}));
    // The four parts are joined into one text: count 0, a dash for each of the two cleared times,
    // and "true" for the unchanged modified time, which gives "0--true".
    EXPECT_EQ(scalar("SELECT failed_login_attempts || coalesce(first_failed_at::text, '-') || "
                     "coalesce(locked_until::text, '-') || (modified = '2024-01-01 00:00:00+00')::text "
                     "FROM management.an_user WHERE id = 906"),
              "0--true");
  }
  // The account is made inactive just for the refusals below and is activated again after them,
  // since other tests use it.
  sql("UPDATE management.an_user SET active = false WHERE id = 903");
  // Unlike user-delete and user-set-password, this method takes the id as a number only, so "906"
  // is refused. An inactive account is answered exactly like one that does not exist.
  const Refusal refused[] = {
      {"an inactive account", "user-unlock", json{{"id", 903}}, 1, -22906, "Specified user was not found"},
      {"no such account", "user-unlock", json{{"id", 999999}}, 1, -22906, "Specified user was not found"},
      {"the id as text", "user-unlock", json{{"id", "906"}}, 1, -32602,
       R"(invalid type: string "906", expected i32)"},
      {"no id", "user-unlock", json::object(), 1, -32602, "missing field `id`"},
      {"a caller held within a vDC", "user-unlock", json{{"id", 906}}, 901, -403, "Access denied"},
  };
  expect_refusals(refused, &answer);
  sql("UPDATE management.an_user SET active = true WHERE id = 903");
  // A fractional id is checked by its code alone, without fixing the wording of the message.
  EXPECT_EQ(answer("user-unlock", 1, json{{"id", 5.5}}).first, -32602);
}

}  // namespace
}  // namespace methods_user_test
