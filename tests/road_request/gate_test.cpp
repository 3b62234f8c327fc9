// The authentication gate on the road: every refusal answered with its code and leaving no
// journal row, and what an admitted caller looks like.
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "auth/gate.hpp"
#include "auth/login.hpp"
#include "auth/password.hpp"
#include "auth/tokens.hpp"
#include "db/entities/user/passwords.hpp"
#include "db/pool.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using request_test::request;
using request_test::Road;
namespace obs = nivaro_observability;
namespace auth = ndd::auth;

class Gate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road_ = std::make_unique<Road>();
    reason_ = Road::open(*road_, "req_gate");
    if (!reason_.empty()) return;
    auto& db = road_->db();
    alice_ = request_test::seed_session_user(db, "alice");
    // Bob may send from mgmt_vhost only, and only from 10.1.0.0/16.
    bob_ = request_test::seed_session_user(db, "bob");
    db.exec(fmt::format("INSERT INTO management.valid_user_vhosts (user_id, vhost) VALUES ({0}, 'mgmt_vhost');"
                        "INSERT INTO management.valid_user_remotes (user_id, remote) VALUES ({0}, '2001:db8::/32'),"
                        " ({0}, '10.1.0.0/16')",
                        bob_));
    const int idle = request_test::seed_session_user(db, "idle");
    db.exec(fmt::format("UPDATE management.user_session SET ts = now() - interval '10 hours' WHERE uid = {}", idle));
    const int gone = request_test::seed_session_user(db, "gone");
    db.exec(fmt::format("UPDATE management.an_user SET active = false WHERE id = {}", gone));
    const int locked = request_test::seed_session_user(db, "locked");
    // Half a minute past the whole minutes, so the answer does not hang on the rounding.
    db.exec(fmt::format(
        "UPDATE management.an_user SET locked_until = now() + interval '30 minutes 30 seconds' WHERE id = {}", locked));
    db.exec(fmt::format("INSERT INTO management.temp_token (uid, token_hash, created_at, expires_at) VALUES"
                        " ({0}, '{1}', now(), now() + interval '5 minutes'), ({0}, '{2}', now(), now())",
                        alice_, auth::token_hash("tmp:live"),
                        auth::token_hash("tmp:old")));
  }
  static void TearDownTestSuite() { road_.reset(); }
  void SetUp() override { ASSERT_EQ(reason_, ""); }

  static inline std::unique_ptr<Road> road_;
  static inline std::string reason_;
  static inline std::int32_t alice_ = 0, bob_ = 0;
};

struct Refusal {
  const char* name;
  const char* method;
  nlohmann::json params;
  const char* vhost;
  const char* remote;
  int code;
  const char* message;
};

TEST_F(Gate, RefusalsAreAnsweredAndLeaveNoTrace) {
  const auto cookie = [](const char* c) { return nlohmann::json{{"auth", {{"cookie", c}}}}; };
  const Refusal cases[] = {
      {"no cookie", "vm-list", nlohmann::json::object(), "mgmt_vhost", "10.1.2.3", -9494, "No session token"},
      {"cookie not a string", "vm-list", {{"auth", {{"cookie", 7}}}}, "mgmt_vhost", "10.1.2.3", -9494,
       "No session token"},
      {"unknown cookie", "vm-list", cookie("cookie-nobody"), "mgmt_vhost", "10.1.2.3", -11000, "Invalid auth token"},
      {"session idle for 10 hours", "vm-list", cookie("cookie-idle"), "mgmt_vhost", "10.1.2.3", -11000,
       "Invalid auth token"},
      {"user no longer active", "vm-list", cookie("cookie-gone"), "mgmt_vhost", "10.1.2.3", -11000,
       "Invalid auth token"},
      {"user locked", "vm-list", cookie("cookie-locked"), "mgmt_vhost", "10.1.2.3", -124,
       "Account is temporarily locked. Try again in 30 minute(s)."},
      {"remote with a port", "vm-list", cookie("cookie-alice"), "mgmt_vhost", "192.0.2.7:5672", -94,
       "Invalid endpoint"},
      {"vhost not allowed", "vm-list", cookie("cookie-bob"), "vi_vhost", "10.1.2.3", -94, "Invalid endpoint"},
      {"address outside the networks", "vm-list", cookie("cookie-bob"), "mgmt_vhost", "10.2.0.1", -94,
       "Invalid endpoint"},
      {"temp token on another method", "vms-start", cookie("tmp:live"), "mgmt_vhost", "10.1.2.3", -126,
       "Method not allowed with temp token"},
      {"temp token expired", "user-set-password", cookie("tmp:old"), "mgmt_vhost", "10.1.2.3", -125,
       "Temp token expired or invalid"},
      {"bare prefix", "auth-security-settings-get", cookie("tmp:"), "mgmt_vhost", "10.1.2.3", -125,
       "Temp token expired or invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = request(c.method, c.params);
    auto ctx = road_->delivery(body.dump());
    ctx.headers.vhost = c.vhost;
    ctx.headers.remote = c.remote;
    const std::string corr = "gate-" + std::to_string(n++);
    ASSERT_TRUE(road_->process(ctx, corr));
    auto got = road_->replies(corr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], body["id"]);
    EXPECT_EQ(got[0]["error"]["code"], c.code);
    EXPECT_EQ(got[0]["error"]["message"], c.message);
  }
  // With no lock duration configured a lock is for good, and the session says so as the login does.
  road_->db().exec("UPDATE management.auth_security_settings SET lockout_duration_minutes = 0");
  auto locked = request("vm-list", cookie("cookie-locked"));
  ASSERT_TRUE(road_->process(road_->delivery(locked.dump()), "gate-locked-for-good"));
  road_->db().exec("UPDATE management.auth_security_settings SET lockout_duration_minutes = 30");
  auto for_good = road_->replies("gate-locked-for-good");
  ASSERT_EQ(for_good.size(), 1u);
  EXPECT_EQ(for_good[0]["error"]["code"], -123);
  EXPECT_EQ(for_good[0]["error"]["message"], "Account is permanently locked. Contact administrator.");
  // Another user's password with a temporary token.
  auto body = request("user-set-password", {{"id", bob_}, {"password", "x"}, {"auth", {{"cookie", "tmp:live"}}}});
  ASSERT_TRUE(road_->process(road_->delivery(body.dump()), "gate-other"));
  auto got = road_->replies("gate-other");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"]["code"], -127);

  EXPECT_TRUE(road_->routed().empty());
  EXPECT_EQ(road_->db().scalar("SELECT count(*) FROM management.api_request"), "0");
  EXPECT_EQ(road_->db().scalar("SELECT count(*) FROM management.api_request_claim"), "0");
}

TEST_F(Gate, AdmittedCallersAndTheirTraces) {
  obs::testing::ScopedCapture capture;
  // An unknown cookie is logged only as its fingerprint.
  ASSERT_TRUE(road_->process(road_->delivery(request("vm-list", {{"auth", {{"cookie", "secret-cookie"}}}}).dump()),
                             "adm-0"));
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("secret-cookie"), std::string::npos) << e.message;
  EXPECT_EQ(road_->replies("adm-0").size(), 1u);

  // Bob inside his network: admitted under his session, whose ts moved to the present.
  road_->db().exec(fmt::format("UPDATE management.user_session SET ts = now() - interval '9 hours' WHERE uid = {}", bob_));
  auto ctx = road_->delivery(request("vm-list", {{"auth", {{"cookie", "cookie-bob"}}}}).dump());
  ctx.headers.remote = "::ffff:10.1.200.3";
  ASSERT_TRUE(road_->process(ctx, "adm-1"));
  ASSERT_EQ(road_->replies("adm-1").size(), 1u);
  EXPECT_EQ(road_->db().scalar(fmt::format(
                "SELECT (ts > now() - interval '1 minute')::text FROM management.user_session WHERE uid = {}", bob_)),
            "true");

  // A live temporary token for its own password, from anywhere.
  auto tmp = road_->delivery(
      request("user-set-password", {{"id", alice_}, {"password", "new"}, {"auth", {{"cookie", "tmp:live"}}}}).dump());
  tmp.headers.remote = "fe80::1";
  ASSERT_TRUE(road_->process(tmp, "adm-2"));
  ASSERT_EQ(road_->replies("adm-2").size(), 1u);

  // The internal status-map request runs as user 1 without a cookie.
  auto internal = road_->delivery(request("get-statusmap").dump());
  internal.headers.internal = true;
  ASSERT_TRUE(road_->process(internal, "adm-3"));
  ASSERT_EQ(road_->replies("adm-3").size(), 1u);

  auto routed = road_->routed();
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[0].caller.uid, bob_);
  EXPECT_EQ(routed[0].caller.username, "bob");
  EXPECT_EQ(routed[0].caller.session_cookie, "cookie-bob");
  EXPECT_FALSE(routed[0].caller.temp_token_hash);
  EXPECT_EQ(routed[1].caller.uid, alice_);
  EXPECT_EQ(routed[1].caller.temp_token_hash, auth::token_hash("tmp:live"));
  EXPECT_FALSE(routed[1].caller.username);
  EXPECT_EQ(routed[2].caller.uid, 1);

  // No reply target: the refusal is only a warning.
  auto silent = road_->delivery(request("vm-list").dump(), false);
  silent.reply_to.reset();
  ASSERT_TRUE(road_->process(silent, "adm-4"));
  EXPECT_EQ(capture.with_message("Auth error without reply_to").size(), 1u);
}

TEST_F(Gate, ASessionOpenedByTheLoginIsAccepted) {
  auto pool = road_->services().postgres;
  const auto uid = std::stoi(road_->db().scalar("INSERT INTO management.an_user (name) VALUES ('dora') RETURNING id"));
  auto hash = auth::hash_password("Dora-pw-1", 10);
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(nivaro_test::run(
      pool.tx([&](ndd::db::Tx& t) { return ndd::db::entities::user::upsert_password(t, uid, *hash); })));
  const auth::LoginDeps deps{pool, std::make_shared<ndd::core::runtime::BlockingPool>(1),
                             [](ndd::core::security::SecurityEvent) {}};
  auto opened = nivaro_test::run(
      auth::login(deps, "dora", "Dora-pw-1", std::string("mgmt_vhost"), std::string("10.1.2.3"), std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_FALSE(auth::is_temp_token(opened->cookie));

  const auto send = [&](const std::string& corr) {
    auto body = request("vm-list", {{"auth", {{"cookie", opened->cookie}}}});
    EXPECT_TRUE(road_->process(road_->delivery(body.dump()), corr));
    auto got = road_->replies(corr);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? nlohmann::json() : got[0];
  };
  const auto before = road_->routed().size();
  EXPECT_FALSE(send("login-1").contains("error"));
  auto routed = road_->routed();
  ASSERT_EQ(routed.size(), before + 1);
  EXPECT_EQ(routed.back().caller.uid, uid);
  EXPECT_EQ(routed.back().caller.username, "dora");
  EXPECT_EQ(routed.back().caller.session_cookie, opened->cookie);

  // Once the account is deactivated the same cookie is refused, logged once and masked.
  road_->db().exec(fmt::format("UPDATE management.an_user SET active = false WHERE id = {}", uid));
  obs::testing::ScopedCapture capture;
  EXPECT_EQ(send("login-2")["error"]["code"], -11000);
  EXPECT_EQ(capture.with_message("Session not found for cookie " + auth::masked_secret(opened->cookie)).size(), 1u);
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find(opened->cookie), std::string::npos) << e.message;
}

// The refresh writes a session's ts only when the stored one is more than a second old, so the
// requests of one session do not queue on its row; whether the caller is admitted does not
// depend on it: the idle limit, a deactivation and a lock refuse as before.
TEST_F(Gate, TheRefreshWritesOnlyASessionTimeOlderThanASecond) {
  struct Case {
    const char* name;
    const char* ts;     // the stored ts, as an expression
    const char* state;  // SET clause for the user, or ""
    int code;           // 0: admitted
    bool written;
  };
  const Case cases[] = {
      // A ts ahead of the database's clock is fresh for as long as any test runs.
      {"fresh", "now() + interval '1 minute'", "", 0, false},
      {"two seconds old", "now() - interval '2 seconds'", "", 0, true},
      {"nine hours old", "now() - interval '9 hours'", "", 0, true},
      {"ten hours old", "now() - interval '10 hours'", "", -11000, false},
      {"fresh, user deactivated", "now() + interval '1 minute'", "active = false", -11000, false},
      {"stale, user deactivated", "now() - interval '2 seconds'", "active = false", -11000, false},
      {"fresh, user locked", "now() + interval '1 minute'",
       "locked_until = now() + interval '30 minutes 30 seconds'", -124, false},
      {"stale, user locked", "now() - interval '2 seconds'",
       "locked_until = now() + interval '30 minutes 30 seconds'", -124, true},
  };
  auto& db = road_->db();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "refresh" + std::to_string(n++);
    const auto uid = request_test::seed_session_user(db, name);
    if (*c.state) db.exec(fmt::format("UPDATE management.an_user SET {} WHERE id = {}", c.state, uid));
    db.exec(fmt::format("UPDATE management.user_session SET ts = {} WHERE uid = {}", c.ts, uid));
    const auto version = fmt::format("SELECT xmin::text || ' ' || ts::text FROM management.user_session WHERE uid = {}", uid);
    const auto before = db.scalar(version);
    ASSERT_TRUE(road_->process(road_->delivery(request("vm-list", {{"auth", {{"cookie", "cookie-" + name}}}}).dump()),
                               name));
    auto got = road_->replies(name);
    ASSERT_EQ(got.size(), 1u);
    if (c.code == 0) {
      EXPECT_FALSE(got[0].contains("error")) << got[0].dump();
    } else {
      EXPECT_EQ(got[0]["error"]["code"], c.code) << got[0].dump();
    }
    EXPECT_EQ(db.scalar(version) != before, c.written);
    if (c.written)
      EXPECT_EQ(db.scalar(fmt::format(
                    "SELECT (ts > now() - interval '1 minute')::text FROM management.user_session WHERE uid = {}", uid)),
                "true");
  }
}

// A caller's grants for a method are read once and used again while their generation, which the
// session's statement reads, stays; a change of them committed on any connection (another
// instance's, an operator's) moves it, and the next request reads them again.
TEST_F(Gate, GrantsAreUsedAgainUntilAChangeOfThemIsCommitted) {
  auto& db = road_->db();
  const auto uid = request_test::seed_session_user(db, "carol");
  const auto granted = [&](const std::string& corr) {
    EXPECT_TRUE(road_->process(road_->delivery(request("vm-list", {{"auth", {{"cookie", "cookie-carol"}}}}).dump()),
                               corr));
    EXPECT_EQ(road_->replies(corr).size(), 1u);
    auto routed = road_->routed();
    if (routed.empty() || routed.back().caller.uid != uid || !routed.back().grants) {
      ADD_FAILURE() << "the request did not reach the router with grants";
      return false;
    }
    return routed.back().grants->has_value();
  };
  EXPECT_FALSE(granted("grants-0"));
  EXPECT_FALSE(granted("grants-1"));
  // Given the administrator's role on the suite's own connection, not the road's.
  db.exec(fmt::format("INSERT INTO management.user_role (user_id, role_id) VALUES ({}, 1)", uid));
  EXPECT_TRUE(granted("grants-2"));
  EXPECT_TRUE(granted("grants-3"));

  // The rows kept are what the road decides on while the generation stays: a change that does
  // not move it (its trigger switched off) goes unseen ...
  db.exec("ALTER TABLE management.user_role DISABLE TRIGGER grants_generation");
  db.exec(fmt::format("DELETE FROM management.user_role WHERE user_id = {}", uid));
  db.exec("ALTER TABLE management.user_role ENABLE TRIGGER grants_generation");
  EXPECT_TRUE(granted("grants-4"));
  // ... and is seen by the first request after the generation moved.
  db.exec("UPDATE management.grants_generation SET n = n + 1");
  EXPECT_FALSE(granted("grants-5"));
  // Taken away by an ordinary, committed change.
  db.exec(fmt::format("INSERT INTO management.user_role (user_id, role_id) VALUES ({}, 1)", uid));
  EXPECT_TRUE(granted("grants-6"));
  db.exec(fmt::format("DELETE FROM management.user_role WHERE user_id = {}", uid));
  EXPECT_FALSE(granted("grants-7"));
}

// Every table the grants are made of moves their generation when written, by any statement,
// even one that changes no row; a user's own columns other than his id and activity do not.
TEST_F(Gate, EveryWriterOfTheGrantsMovesTheirGeneration) {
  struct Case {
    const char* statement;
    bool moves;
  };
  const Case cases[] = {
      {"DELETE FROM management.a_role WHERE false", true},
      {"DELETE FROM management.privilege WHERE false", true},
      {"UPDATE management.method SET name = name WHERE false", true},
      {"DELETE FROM management.method_privilege WHERE false", true},
      {"DELETE FROM management.privilege_scope WHERE false", true},
      {"DELETE FROM management.role_privilege WHERE false", true},
      {"DELETE FROM management.role_scopes WHERE false", true},
      {"UPDATE management.scope_attribute SET self_referencing = self_referencing WHERE false", true},
      {"DELETE FROM management.user_role WHERE false", true},
      {"DELETE FROM management.user_role_scope WHERE false", true},
      {"DELETE FROM management.an_user WHERE false", true},
      {"UPDATE management.an_user SET active = active WHERE false", true},
      {"UPDATE management.an_user SET failed_login_attempts = 0, locked_until = NULL WHERE false", false},
      {"UPDATE management.user_session SET ts = now() WHERE false", false},
  };
  auto& db = road_->db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto before = std::stol(db.scalar("SELECT n FROM management.grants_generation"));
    db.exec(c.statement);
    const auto after = std::stol(db.scalar("SELECT n FROM management.grants_generation"));
    EXPECT_EQ(after != before, c.moves);
  }
}

}  // namespace

namespace {

// The database going away under the gate: the request waits for it past its deadline, its
// delivery untouched and unanswered; once the database is back it is answered once, by its
// handler, and a repeat of its id from the journal.
TEST_F(Gate, ARequestWaitsForTheDatabaseAndIsAnsweredOnceItIsBack) {
  auto proxy = nivaro_test::TcpProxy::in_front_of(road_->db().url(), 5432);
  auto relayed = nivaro_test::run(ndd::db::open_pg_pool({.url = proxy->relayed(road_->db().url()), .max_connections = 2}));
  ASSERT_TRUE(relayed) << relayed.error();
  const auto saved = road_->services().postgres;
  road_->services().postgres = *relayed;
  const auto saved_pipeline = road_->core().pipeline;
  road_->core().pipeline = road_->pipeline_for(proxy->relayed(road_->db().url()));
  road_->answer("vm-statuses", nlohmann::json::array({"vm-waited"}));
  const auto before = road_->routed().size();
  const auto body = request("vm-statuses", {{"auth", {{"cookie", "cookie-alice"}}}}).dump();

  proxy->stop();
  const ndd::road::DeliveryProgress progress;
  std::optional<ndd::Result<void, ndd::error::DispatcherError>> first;
  std::thread waiting([&] { first = road_->process(road_->delivery(body), "waits-1", progress); });
  // A refusal that needs no database is answered meanwhile.
  const auto anonymous = request("vm-statuses", nlohmann::json::object());
  ASSERT_TRUE(road_->process(road_->delivery(anonymous.dump()), "waits-anonymous"));
  auto refused = road_->replies("waits-anonymous");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"]["code"], -9494);
  // Past the request's deadline (2 s) and well into the longest pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(road_->replies("waits-1", 1, std::chrono::milliseconds(0)).empty()) << "nothing answered meanwhile";
  EXPECT_FALSE(progress.begun()) << "nothing written: the delivery is untouched";
  proxy->start();
  waiting.join();
  ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "no outcome");

  auto got = road_->replies("waits-1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["result"]["data"], nlohmann::json::array({"vm-waited"})) << got[0].dump();
  ASSERT_TRUE(road_->process(road_->delivery(body), "waits-2"));
  auto again = road_->replies("waits-2");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], got[0]) << "the repeat is answered from the journal";
  EXPECT_EQ(road_->routed().size(), before + 1);
  road_->services().postgres = saved;
  road_->core().pipeline = saved_pipeline;
}

}  // namespace
