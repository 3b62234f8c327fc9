// The login, the lockout and the gate's store checks against a migrated database.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../db_tenant/fixture.hpp"
#include "auth/gate.hpp"
#include "auth/grants.hpp"
#include "auth/login.hpp"
#include "auth/network.hpp"
#include "auth/password.hpp"
#include "auth/tokens.hpp"
#include "db/entities/user/passwords.hpp"
#include "error/auth.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace auth = ndd::auth;
using auth::CallerGrants;
using auth::ParsedNetwork;
using ndd::db::Tx;
using ndd::db::entities::Timestamp;
using ndd::error::AuthError;
using ndd::error::DispatcherError;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// Tests the auth code first as plain functions on values, then as whole flows against the database
// through the AuthDb fixture. The fixture sets the lockout limits, creates the user alice and
// collects security events in a list guarded by a mutex. Tests bring an account into a state by
// logging in or by direct SQL, call the auth function, and read the result back from the tables,
// the events and the captured log. Session and temporary token checks take the current time as an
// argument, so their time limits are tested without waiting.
Timestamp now_us() { return auth::system_now(); }

// The length is checked as well, because an empty or shortened text would pass the character test
// alone.
bool lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- Values -----------------------------------------------------------------------------------

TEST(AuthValues, RemoteAddressIsAWholeTrailingQuad) {
  struct Case {
    const char* remote;
    const char* address;  // nullptr: none
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},       {"amqp from 10.1.2.3", "10.1.2.3"}, {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:5672", nullptr},      {"1234.5.6.7", nullptr},            {"300.1.1.1", nullptr},
      {"1.2.3", nullptr},               {"", nullptr},                      {"fe80::1", nullptr},
      {"1.2.3.4.5", nullptr},           {"1..2.3", nullptr},                {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    const auto got = auth::extract_remote_address(c.remote);
    if (c.address) {
      EXPECT_EQ(got, std::optional<std::string>(c.address)) << c.remote;
    } else {
      EXPECT_FALSE(got.has_value()) << c.remote << " gave " << got.value_or("");
    }
  }
}

TEST(AuthValues, NetworksContainTheirAddresses) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},  {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},    {"192.0.2.7", "192.0.2.8", false},
      {"10.1.0.0/17", "10.1.127.9", true}, {"10.1.0.0/17", "10.1.128.9", false},
      {"0.0.0.0/0", "203.0.113.5", true},  {"2001:db8::/32", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    const auto net = ParsedNetwork::parse(c.network);
    // An address is parsed as a network without a prefix, so both sides of contains have one type.
    const auto ip = ParsedNetwork::parse(c.address);
    ASSERT_TRUE(net && ip) << c.network;
    EXPECT_EQ(net->contains(*ip), c.inside) << c.network << " " << c.address;
  }
  // The prefix limit depends on the family: 33 is too long for IPv4 and 129 for IPv6.
  for (const char* bad : {"", "10.0.0.0/33", "2001:db8::/129", "10.0.0/8", "host/8", "10.0.0.0/x"})
    EXPECT_FALSE(ParsedNetwork::parse(bad).has_value()) << bad;
}

TEST(GrantedVdcIds, SortedUniqueVdcScopeValues) {
  // No value means no restriction, and is_global wins over the listed scopes. Callers must keep
  // this apart from the empty list below, which grants no VDC at all.
  EXPECT_EQ(auth::granted_vdc_ids(CallerGrants{.scopes = {{1, 3}}, .is_global = true}), std::nullopt);
  const CallerGrants restricted{
      .scopes = {{1, 7}, {2, 5}, {1, 3}, {std::nullopt, 4}, {1, std::nullopt}, {1, 7, 2}, {1, -2}},
      .is_global = false};
  // Of the seven scopes, those of type 1 with a value count: 7, 3, 7 again and -2. The one of type
  // 2, the one without a type and the one without a value drop out. Sorting and removing the
  // duplicate gives -2, 3, 7.
  EXPECT_EQ(auth::granted_vdc_ids(restricted), (std::vector<std::int32_t>{-2, 3, 7}));
  EXPECT_EQ(auth::granted_vdc_ids(CallerGrants{}), std::vector<std::int32_t>{});
}

TEST(AuthValues, TokensAndDigests) {
  // SHA-384 and SHA-256 of "abc", lower-case hex.
  EXPECT_EQ(auth::token_hash("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // Sessions are found by this digest, so another algorithm would make the stored ones
  // unreachable.
  EXPECT_EQ(auth::session_cookie_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 64 hex digits stand for 32 bytes.
  const auto a = auth::new_random_token();
  EXPECT_TRUE(lower_hex(a, 64)) << a;
  EXPECT_NE(a, auth::new_random_token());
  // Pins only that the start of the secret does not appear, not the form of the mask.
  const auto masked = auth::masked_secret(a);
  EXPECT_EQ(masked.find(a.substr(0, 8)), std::string::npos);
  EXPECT_TRUE(auth::is_temp_token("tmp:abc"));
  EXPECT_FALSE(auth::is_temp_token("TMP:abc"));
  // A temporary token opens just certain methods, such as the one that sets the password; an
  // ordinary one like vm-list is refused.
  EXPECT_TRUE(auth::temp_token_allows("user-set-password"));
  EXPECT_TRUE(auth::temp_token_allows("auth-security-settings-get"));
  EXPECT_FALSE(auth::temp_token_allows("vm-list"));
}

TEST(AuthValues, BcryptHashesAreStrongAndBounded) {
  auto h = auth::hash_password("s3cret!", 10);
  ASSERT_TRUE(h.has_value()) << h.error();
  // The prefix names the bcrypt variant and the cost, here 10. Cost 9 is refused below.
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_TRUE(auth::verify_password("s3cret!", *h));
  EXPECT_FALSE(auth::verify_password("s3cret?", *h));
  EXPECT_FALSE(auth::hash_password("x", 9).has_value());
  EXPECT_FALSE(auth::hash_password(std::string(73, 'a'), 10).has_value());
  // The length 3 is needed to keep the bytes after the NUL. An implementation that stops at a NUL
  // would treat this password as plain "a".
  EXPECT_FALSE(auth::hash_password(std::string("a\0b", 3), 10).has_value());
  // bcrypt would read only the first 72 bytes: a longer password never matches.
  const std::string p72(72, 'p');
  auto h72 = auth::hash_password(p72, 10);
  ASSERT_TRUE(h72.has_value());
  EXPECT_TRUE(auth::verify_password(p72, *h72));
  EXPECT_FALSE(auth::verify_password(p72 + "extra", *h72));
  // A malformed hash counts as a mismatch, not as an error.
  EXPECT_FALSE(auth::verify_password("s3cret!", "not a hash"));
  EXPECT_TRUE(auth::decoy_password_hash().starts_with("$2b$12$"));
}

// ---- Against the database ---------------------------------------------------------------------

class AuthDb : public tenant_test::StoreTest {
 protected:
  void SetUp() override {
    tenant_test::StoreTest::SetUp();
    // The lockout tests rest on these numbers: three failures within ten minutes lock the account
    // for fifteen.
    exec("UPDATE management.auth_security_settings SET max_failed_attempts = 3, "
         "failed_attempts_window_minutes = 10, lockout_duration_minutes = 15");
    alice_ = std::stoi(scalar("INSERT INTO management.an_user (name) VALUES ('alice') RETURNING id"));
    set_password(alice_, kPassword);
    // Built here and not in a constructor because pool() is needed first. The callback takes the
    // lock, as locked_events does, so events may arrive from another thread.
    deps_.emplace(auth::LoginDeps{pool(), std::make_shared<ndd::core::runtime::BlockingPool>(2),
                                  [this](ndd::core::security::SecurityEvent e) {
                                    std::lock_guard lock(mu_);
                                    events_.push_back(std::move(e));
                                  }});
  }

  // An ASSERT in a helper leaves only the helper: the test is marked as failed, but its caller
  // goes on.
  void set_password(std::int32_t uid, const std::string& password) {
    auto hash = auth::hash_password(password, 10);
    ASSERT_TRUE(hash.has_value());
    ASSERT_TRUE(tx([&](Tx& t) { return ndd::db::entities::user::upsert_password(t, uid, *hash); }));
  }

  // Runs the login coroutine to its end. The vhost and the default remote given here are the ones
  // later read from the event log.
  ndd::Result<auth::LoginOutcome, DispatcherError> login(std::string name, std::string password,
                                                         std::string remote = "192.0.2.7") {
    return nivaro_test::run(auth::login(*deps_, std::move(name), std::move(password), std::string("mgmt_vhost"),
                                        std::move(remote), std::nullopt));
  }

  // Gives 0 for an error without an area, which cannot be confused with the negative codes
  // expected here.
  static std::int32_t code(const DispatcherError& e) { return e.area() ? e.area()->code() : 0; }

  std::size_t locked_events() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : events_) n += e.event_type == ndd::security_log::SecurityEventType::AuthAccountLocked;
    return n;
  }

  static constexpr const char* kPassword = "Corr3ct-Horse!";
  std::int32_t alice_ = 0;
  std::optional<auth::LoginDeps> deps_;
  std::mutex mu_;
  std::vector<ndd::core::security::SecurityEvent> events_;
};

TEST_F(AuthDb, RightPasswordOpensASessionTheGateAccepts) {
  ScopedCapture capture;
  auto out = login("alice", kPassword);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->uid, alice_);
  EXPECT_FALSE(out->must_change_password);
  EXPECT_FALSE(out->has_admin_rights);
  // The caller gets 96 hex digits, while the table holds a digest of 64.
  EXPECT_TRUE(lower_hex(out->cookie, 96)) << out->cookie;

  // Only digests are stored.
  EXPECT_EQ(scalar("SELECT cookie FROM management.user_session WHERE uid = " + std::to_string(alice_)),
            auth::session_cookie_digest(out->cookie));
  EXPECT_EQ(scalar("SELECT count(*) FROM management.user_session WHERE token = '" + out->cookie + "' OR cookie = '" +
                   out->cookie + "'"),
            "0");
  const Timestamp now = now_us();
  auto found = tx([&](Tx& t) { return auth::validate_session(t, out->cookie, now); });
  // Two layers: the outer one says whether the transaction worked, the inner one whether a session
  // was found.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->session.uid, alice_);
  EXPECT_EQ((*found)->user->name, "alice");
  EXPECT_TRUE(tx([&](Tx& t) { return auth::refresh_session(t, (*found)->session.id); }).has_value());
  // Comes last because it ends the session the calls above use. The result is the number of
  // sessions ended.
  EXPECT_EQ(tx([&](Tx& t) { return auth::logout_session(t, out->cookie, alice_); }).value(), 1u);

  // The event records the name and never the password; no log line holds it either.
  EXPECT_EQ(scalar("SELECT payload::text FROM management.auth_event_log WHERE success"), R"({"username":"alice"})");
  EXPECT_EQ(scalar("SELECT host(remote) || ' ' || vhost FROM management.auth_event_log"), "192.0.2.7 mgmt_vhost");
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
  // Without a captured line the loop above would pass having checked nothing.
  EXPECT_EQ(capture.events().size() > 0, true);
}

TEST_F(AuthDb, FailuresAnswerAsTheirCause) {
  ScopedCapture capture;
  exec("INSERT INTO management.an_user (name, active) VALUES ('gone', false)");
  // An active user without a password row. The attempt is counted like a wrong password.
  const auto nopass = std::stoi(scalar("INSERT INTO management.an_user (name) VALUES ('nopass') RETURNING id"));
  (void)nopass;
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    std::int32_t code;
    std::optional<json> data;
  };
  // The first three rows carry no counters, since no active account matches the name. "Alice" is
  // not alice, so alice's own wrong password still reports attempt 1 afterwards. The code is the
  // same in all rows.
  const Case cases[] = {
      {"unknown user", "mallory", kPassword, -119, std::nullopt},
      {"other letter case", "Alice", kPassword, -119, std::nullopt},
      {"inactive user", "gone", kPassword, -119, std::nullopt},
      {"wrong password", "alice", "guess", -119, json{{"failed_attempts", 1}, {"max_attempts", 3}}},
      {"no password row", "nopass", "anything", -119, json{{"failed_attempts", 1}, {"max_attempts", 3}}},
  };
  for (const auto& c : cases) {
    auto out = login(c.user, c.password);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(code(out.error()), c.code) << c.name;
    const auto data = out.error().area()->data();
    EXPECT_EQ(data.has_value(), c.data.has_value()) << c.name;
    if (data && c.data) {
      EXPECT_EQ((*data)["failed_attempts"], (*c.data)["failed_attempts"]) << c.name;
      EXPECT_EQ((*data)["max_attempts"], (*c.data)["max_attempts"]) << c.name;
    }
  }
  // Attempts with unknown or inactive names are logged too, hence five.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.auth_event_log WHERE NOT success"), "5");
  EXPECT_EQ(scalar("SELECT count(*) FROM management.user_session"), "0");
  EXPECT_EQ(capture.with_message("Bad auth: alice / ***").size(), 1u);
  EXPECT_EQ(capture.with_message("auth attempt using unknown user: mallory").size(), 1u);
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("guess"), std::string::npos) << e.message;
  }
}

TEST_F(AuthDb, ThirdFailureLocksAndTheRightPasswordIsThenRefused) {
  for (int i = 1; i <= 3; ++i) {
    auto out = login("alice", "wrong");
    ASSERT_FALSE(out.has_value());
    // The third failure still reports its count, like the first two; the lock shows from the next
    // login on.
    EXPECT_EQ(out.error().area()->data().value()["failed_attempts"], i);
  }
  EXPECT_EQ(locked_events(), 1u);
  auto refused = login("alice", kPassword);
  ASSERT_FALSE(refused.has_value());
  // -124 is the temporary lock. It is given even though the password is right.
  EXPECT_EQ(code(refused.error()), -124);
  // A moment of the 15 minutes has already passed, and the rest is cut to whole minutes: 14
  // minutes and some seconds read as 14.
  EXPECT_EQ(refused.error().to_string(), "Account is temporarily locked. Try again in 14 minute(s).");

  // A permanent lock (duration 0) and a lock already over.
  exec("UPDATE management.auth_security_settings SET lockout_duration_minutes = 0");
  // The lock was set while the duration was 15, yet it now answers as permanent. The setting is
  // therefore read at each login and not fixed when the lock is made.
  auto permanent = login("alice", kPassword);
  ASSERT_FALSE(permanent.has_value());
  EXPECT_EQ(code(permanent.error()), -123);
  // A lock whose end has passed no longer holds, even with the duration at 0. The successful login
  // then clears the counter and the lock.
  exec("UPDATE management.an_user SET locked_until = now() - interval '1 second' WHERE name = 'alice'");
  auto open = login("alice", kPassword);
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  EXPECT_EQ(scalar("SELECT failed_login_attempts || ' ' || (locked_until IS NULL) FROM management.an_user "
                   "WHERE name = 'alice'"),
            "0 true");
}

TEST_F(AuthDb, WindowRestartsAfterItPasses) {
  // The first failure lies 11 minutes back, outside the window of 10. The next one starts a new
  // count at 1; counted on from 2 it would have locked the account.
  exec("UPDATE management.an_user SET failed_login_attempts = 2, first_failed_at = now() - interval '11 minutes' "
       "WHERE name = 'alice'");
  auto out = login("alice", "wrong");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().area()->data().value()["failed_attempts"], 1);
  EXPECT_EQ(locked_events(), 0u);
}

TEST_F(AuthDb, TwoConcurrentFailuresAtTheLimitLockOnce) {
  exec("UPDATE management.an_user SET failed_login_attempts = 2, first_failed_at = now() WHERE name = 'alice'");
  // Both logins run at once, and && waits for the two of them. The lambda holds this and must
  // outlive its coroutine, which it does because run finishes within the same statement.
  auto both = nivaro_test::run([this]() -> boost::asio::awaitable<std::vector<std::int32_t>> {
    auto [a, b] = co_await (auth::login(*deps_, "alice", "wrong-1", std::nullopt, std::nullopt, std::nullopt) &&
                            auth::login(*deps_, "alice", "wrong-2", std::nullopt, std::nullopt, std::nullopt));
    std::vector<std::int32_t> codes;
    for (auto* r : {&a, &b}) codes.push_back(r->has_value() ? 0 : code(r->error()));
    co_return codes;
  }());
  // Either login may come first, so the codes are sorted before they are compared.
  std::sort(both.begin(), both.end());
  // One login makes the third failure and locks the account, answering -119. The other then meets
  // the lock and gets -124. Were both to count from 2 unaware of each other, there could be two
  // lock events.
  EXPECT_EQ(both, (std::vector<std::int32_t>{-124, -119}));
  EXPECT_EQ(locked_events(), 1u);
  // The refused login does not raise the counter, which stays at 3.
  EXPECT_EQ(scalar("SELECT failed_login_attempts || ' ' || (locked_until > now()) FROM management.an_user "
                   "WHERE name = 'alice'"),
            "3 true");
}

TEST_F(AuthDb, MustChangePasswordGetsATemporaryToken) {
  exec("UPDATE management.an_user SET must_change_password = true WHERE name = 'alice'");
  exec("INSERT INTO management.user_role (user_id, role_id) VALUES (" + std::to_string(alice_) + ", 1)");
  auto out = login("alice", kPassword);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The role with id 1, given above, is what makes has_admin_rights true.
  EXPECT_TRUE(out->must_change_password);
  EXPECT_TRUE(out->has_admin_rights);
  ASSERT_TRUE(out->cookie.starts_with("tmp:"));
  EXPECT_TRUE(lower_hex(out->cookie.substr(4), 96));
  EXPECT_EQ(scalar("SELECT count(*) FROM management.user_session"), "0");
  // The hash covers the whole token with its "tmp:" prefix, so the prefix must not be stripped
  // before a lookup.
  EXPECT_EQ(scalar("SELECT token_hash FROM management.temp_token"), auth::token_hash(out->cookie));

  const Timestamp now = now_us();
  auto admitted = tx([&](Tx& t) { return auth::validate_temp_token(t, out->cookie, now); });
  ASSERT_TRUE(admitted && *admitted);
  EXPECT_EQ((*admitted)->uid, alice_);
  EXPECT_EQ((*admitted)->token_hash, auth::token_hash(out->cookie));
  std::string upper = out->cookie;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Puts the lower-case prefix back, so that the refusal comes from the changed digits and not
  // from a missing prefix.
  upper.replace(0, 4, "tmp:");
  EXPECT_FALSE(tx([&](Tx& t) { return auth::validate_temp_token(t, upper, now); }).value().has_value());
  // The time was read after the login, so five minutes later the token is at least five minutes
  // old and has expired.
  EXPECT_FALSE(tx([&](Tx& t) { return auth::validate_temp_token(t, out->cookie, now + 5min); }).value().has_value());
}

TEST_F(AuthDb, SessionLifetimeEdge) {
  // One time is used for both rows and both checks, as the edge is only a millisecond wide.
  const Timestamp now = now_us();
  const std::string young = "young-cookie", old = "old-cookie";
  // The limit is 36000 seconds, ten hours. The young session is 35999.999 seconds old and passes;
  // the old one is exactly 36000 and does not.
  exec("INSERT INTO management.user_session (uid, token, cookie, ts) VALUES (1, 't', '" +
       auth::session_cookie_digest(young) + "', '" + ndd::db::entities::format_timestamptz(now - 36000s + 1ms) +
       "'), (1, 't', '" + auth::session_cookie_digest(old) + "', '" +
       ndd::db::entities::format_timestamptz(now - 36000s) + "')");
  ScopedCapture capture;
  EXPECT_TRUE(tx([&](Tx& t) { return auth::validate_session(t, young, now); }).value().has_value());
  EXPECT_FALSE(tx([&](Tx& t) { return auth::validate_session(t, old, now); }).value().has_value());
  const auto lines = capture.with_message("Session not found for cookie " + auth::masked_secret(old));
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(AuthDb, EndpointCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> vhosts;
    std::vector<std::string> remotes;
    std::optional<std::string> vhost;
    std::optional<std::string> remote;
    bool allowed;
  };
  // An empty list sets no limit, but a filled one must be met: a missing vhost fails against
  // listed vhosts, and an address needs to lie in one of the networks. The remote has to end in an
  // address even when there are no rows.
  const Case cases[] = {
      {"no rows: anything ending in an address", {}, {}, std::nullopt, "x 203.0.113.9", true},
      {"address with a port", {}, {}, "v", "192.0.2.7:5672", false},
      {"no remote", {}, {}, "v", std::nullopt, false},
      {"listed vhost", {"mgmt_vhost"}, {}, "mgmt_vhost", "192.0.2.7", true},
      {"other vhost", {"mgmt_vhost"}, {}, "vi_vhost", "192.0.2.7", false},
      {"no vhost given", {"mgmt_vhost"}, {}, std::nullopt, "192.0.2.7", false},
      {"inside the network", {}, {"10.0.0.0/8"}, "v", "10.200.3.4", true},
      {"outside the network", {}, {"10.0.0.0/8"}, "v", "11.0.0.1", false},
      {"second network", {}, {"10.0.0.0/8", "192.0.2.0/24"}, "v", "192.0.2.200", true},
  };
  for (const auto& c : cases) {
    // The cases share alice, so rows left from the case before would change the answer.
    exec("DELETE FROM management.valid_user_vhosts; DELETE FROM management.valid_user_remotes");
    for (const auto& v : c.vhosts)
      exec("INSERT INTO management.valid_user_vhosts VALUES (" + std::to_string(alice_) + ", '" + v + "')");
    for (const auto& r : c.remotes)
      exec("INSERT INTO management.valid_user_remotes VALUES (" + std::to_string(alice_) + ", '" + r + "')");
    // A new capture per case, so the counts of one below refer to this case alone.
    ScopedCapture capture;
    auto ok = tx([&](Tx& t) { return auth::check_endpoint(t, alice_, c.vhost, c.remote); });
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().text();
    EXPECT_EQ(*ok, c.allowed) << c.name;
    // The log checks find their case by its name, so renaming a row means changing the text here
    // too.
    if (std::string(c.name) == "address with a port")
      EXPECT_EQ(capture.with_message("Bad remote: 192.0.2.7:5672").size(), 1u);
    if (std::string(c.name) == "outside the network")
      EXPECT_EQ(capture.with_message("valid remote has not been found for 11.0.0.1").size(), 1u);
  }
}

}  // namespace
