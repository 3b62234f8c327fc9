// auth-logout end to end through the router, against sessions stored as the login stores them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/gate.hpp"
#include "auth/tokens.hpp"
#include "db/entities/common.hpp"
#include "router/router_fixture.hpp"

namespace methods_auth_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// 831 holds no role at all; 832 is another user. Every test opens its own sessions.
class AuthLogout : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    // Without a database handle there is nothing to seed, so the insert is skipped.
    if (!db_) return;
    sql("INSERT INTO management.an_user (id, name, active) VALUES (831, 'plain', true), (832, 'other', true)");
  }
  void SetUp() override {
    RouterDb::SetUp();
    // Sessions left by an earlier test or table case go first, so each starts from the same four
    // rows.
    sql("DELETE FROM management.user_session");
    for (const auto& [uid, cookie] : std::vector<std::pair<int, std::string>>{
             {831, "c1"}, {831, "c2"}, {831, "c3"}, {832, "d1"}}) {
      // The cookie column stores the digest and not the cookie itself: cookie c1 becomes the row
      // with token t-c1 and the digest of c1. Storing the plain text would make every lookup by
      // cookie miss.
      sql("INSERT INTO management.user_session (uid, token, cookie) VALUES (" + std::to_string(uid) + ", 't-" +
          cookie + "', '" + ndd::auth::session_cookie_digest(cookie) + "')");
    }
  }

  // Builds the caller the router sees. An empty cookie stands for a call that presents no session
  // at all.
  static ndd::frame::AuthenticatedCaller presenting(std::int32_t uid, std::optional<std::string> cookie) {
    auto c = caller(uid);
    c.session_cookie = std::move(cookie);
    return c;
  }
  // The cookies whose session the gate still finds, in the order c1, c2, c3, d1.
  static std::string live() {
    std::string out;
    for (const char* cookie : {"c1", "c2", "c3", "d1"}) {
      auto found = nivaro_test::run(services().postgres.with_connection([&](ndd::db::Tx& tx) {
        return ndd::auth::validate_session(tx, cookie, ndd::db::entities::utc_now());
      }));
      // Two levels are checked: the outer result says whether the lookup ran, the inner one
      // whether it found a session. A failed lookup fails the test instead of passing for an ended
      // session.
      EXPECT_TRUE(found) << found.error().text();
      if (found && *found) out += std::string(out.empty() ? "" : ",") + cookie;
    }
    return out;
  }
};

TEST_F(AuthLogout, EndsTheCallersOwnSessions) {
  const struct {
    const char* name;
    std::optional<json> params;
    std::optional<std::string> cookie;
    std::string live_after;
  } cases[] = {
      {"no params: the presented session", std::nullopt, "c1", "c2,c3,d1"},
      {"all false beside an unknown key", json{{"all", false}, {"x", 1}}, "c2", "c1,c3,d1"},
      {"an empty array", json::array(), "c3", "c1,c2,d1"},
      {"all: every session of the caller, the presented one too", json{{"all", true}}, "c1", "d1"},
      {"all by position", json::array({true}), std::nullopt, "d1"},
      {"another user's cookie ends nothing", std::nullopt, "d1", "c1,c2,c3,d1"},
      {"no cookie and not all: nothing", json::object(), std::nullopt, "c1,c2,c3,d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test and not once per case, so it is called by hand here.
    // Otherwise c1, ended by the first case, would be missing from the c1,c3,d1 that the second
    // one expects.
    SetUp();
    auto out = route(JsonRpcRequest::create("auth-logout", c.params), presenting(831, c.cookie));
    ASSERT_TRUE(out) << out.error().debug_string();
    // The answer is the same whether three sessions ended or none, so only live() on the next line
    // tells the cases apart.
    EXPECT_EQ(out->result->dump(), R"({"code":1,"data":{"result":true}})");
    EXPECT_EQ(live(), c.live_after);
  }
}

// A second logout with a cookie whose session is gone still answers true (two logouts racing on
// one cookie both succeed).
TEST_F(AuthLogout, AnEndedSessionEndsAgainQuietly) {
  // The first round ends c1; the second presents a cookie that no longer has a row.
  for (int i = 0; i < 2; ++i) {
    auto out = route(JsonRpcRequest::create("auth-logout"), presenting(831, "c1"));
    ASSERT_TRUE(out) << out.error().debug_string();
    EXPECT_EQ(out->result->at("data"), json({{"result", true}}));
  }
  EXPECT_EQ(live(), "c2,c3,d1");
}

TEST_F(AuthLogout, Refusals) {
  const struct {
    const char* name;
    json params;
    const char* message;
  } cases[] = {
      {"all as text", json{{"all", "yes"}}, R"(invalid type: string "yes", expected a boolean)"},
      {"all as a number", json::array({1}), "invalid type: integer `1`, expected a boolean"},
      {"two elements", json::array({true, false}), "invalid length 2, expected fewer elements in array"},
      {"a string", json("x"), R"(invalid type: string "x", expected struct Params)"},
      {"a number", json(5), "invalid type: integer `5`, expected struct Params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = JsonRpcRequest::create("auth-logout", c.params);
    // The caller presents a cookie with a live session, so the parameters alone can cause the
    // refusal, and a wrongly accepted call would show as c1 missing from the final check.
    auto out = route(request, presenting(831, "c1"));
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, -32602);
    EXPECT_EQ(reply.message, c.message);
  }
  EXPECT_EQ(live(), "c1,c2,c3,d1") << "a refused call ends nothing";
}

}  // namespace
}  // namespace methods_auth_test
