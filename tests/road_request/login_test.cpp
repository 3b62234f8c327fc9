// The login task: the reply a client gets for each outcome of the login check, the security
// event it leaves, and that the password reaches neither.
#include <gtest/gtest.h>

#include "core/security/security_event.hpp"
#include "db/pool.hpp"
#include "road/login.hpp"
#include "amqp/message_context.hpp"
#include "error/auth.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

using ndd::road::LoginSuccess;
using ndd::error::AuthError;
using ndd::error::DispatcherError;
namespace obs = nivaro_observability;
using Check = ndd::Result<LoginSuccess, DispatcherError>;

// Runs handle_auth_message against a LoginCore made of lambdas: the check returns the preset
// answer, and what would be published or logged as a security event is recorded here. A test sets
// answer, calls send, then reads the returned reply and the recorded events. The pool holds a null
// pointer, since the substituted check ignores it. The lambdas capture this, so a Login must stay
// where it was built. Passwords and events pile up over a test, which is why the tests look at the
// last event or compare sizes.
struct Login {
  ndd::db::PgPool pool{nullptr};
  // Read at the moment of the check, so it has to be set before send and stays in force for later
  // sends until replaced.
  Check answer = LoginSuccess{};
  std::vector<std::string> passwords_seen;
  std::vector<std::pair<std::string, std::string>> published;  // body, reply_to
  std::vector<ndd::core::security::SecurityEvent> events;
  ndd::road::LoginCore core{
      .pool = pool,
      .auth = [this](ndd::db::PgPool, std::string, std::string password, std::optional<std::string>,
                     std::optional<std::string>, std::optional<ndd::core::Uuid>) -> boost::asio::awaitable<Check> {
        // Recorded for two purposes: the length counts how often the check was asked, and the
        // content shows the password arrived unchanged.
        passwords_seen.push_back(password);
        co_return answer;
      },
      .publish = [this](std::string body, std::string reply_to) -> boost::asio::awaitable<ndd::Result<void, std::string>> {
        published.emplace_back(std::move(body), std::move(reply_to));
        co_return ndd::Result<void, std::string>{};
      },
      .emit_security_event = [this](ndd::core::security::SecurityEvent e) { events.push_back(std::move(e)); },
  };

  // The reply, or null when nothing was published.
  nlohmann::json send(const std::string& body, std::optional<std::string> correlation = std::nullopt,
                      bool reply_to = true) {
    ndd::amqp::MessageContext ctx;
    ctx.body.assign(body.begin(), body.end());
    if (reply_to) ctx.reply_to = "client_q";
    ctx.correlation_id = std::move(correlation);
    ctx.headers.vhost = "mgmt_vhost";
    ctx.headers.remote = "10.0.0.9";
    // Dropping earlier replies keeps a send that publishes nothing from returning the previous
    // one.
    published.clear();
    auto r = nivaro_test::run(ndd::road::handle_auth_message(core, ctx));
    // A refused login still counts as a completed task, so success is expected here for every
    // outcome; only a failed publish is tested apart from this helper.
    EXPECT_TRUE(r);
    return published.empty() ? nlohmann::json() : nlohmann::json::parse(published.back().first);
  }
};

const std::string kCreds = R"({"jsonrpc":"2.0","id":"body-id","method":"auth3","params":{"username":"ann","password":"pw-secret"}})";

TEST(LoginTask, RepliesAndEventsPerOutcome) {
  // Opened before the first send, so the search for the password at the end covers the log of
  // every case.
  obs::testing::ScopedCapture capture;
  Login login;
  const auto uuid = ndd::core::Uuid::random_v4().to_string();

  login.answer = LoginSuccess{.user_id = 12, .must_change_password = false, .has_admin_rights = true, .token = "ck"};
  auto ok = login.send(kCreds, uuid);
  // Compared as text, which also fixes the absence of extra fields. The id is the correlation id,
  // not the body-id that kCreds carries.
  EXPECT_EQ(ok.dump(), R"({"id":")" + uuid +
                           R"(","jsonrpc":"2.0","result":{"code":1,"data":{"cookie":{"APIEndpoint00":"ck"},"message":"authenticated"}}})");
  ASSERT_EQ(login.events.size(), 1u);
  EXPECT_EQ(login.events[0].event_type, ndd::security_log::SecurityEventType::AuthLoginSuccess);
  EXPECT_EQ(login.events[0].object_id, "12");
  EXPECT_EQ(login.events[0].request_id->to_string(), uuid);
  EXPECT_EQ(login.events[0].details, nlohmann::json({{"has_admin_rights", true}}));

  login.answer = LoginSuccess{.user_id = 12, .must_change_password = true, .has_admin_rights = false, .token = "tmp:t"};
  auto change = login.send(kCreds);  // no correlation id: the body's id
  EXPECT_EQ(change["id"], "body-id");
  EXPECT_EQ(change["result"]["code"], 2);
  EXPECT_EQ(change["result"]["data"]["message"], "must change password");
  // With no correlation id and a body id that is not a UUID, the event goes out without a request
  // id.
  EXPECT_FALSE(login.events.back().request_id);

  // The three numbers are failed attempts, the maximum and the time of the first failure. The
  // reply carries all of them, while the event details keep just attempts 3.
  login.answer = ndd::unexpected(DispatcherError(AuthError::AuthenticationFailureWithDetails(3, 5, 1700000000)));
  // A correlation id that is not a UUID is still echoed to the client unchanged.
  auto refused = login.send(kCreds, "not-a-uuid");
  EXPECT_EQ(refused.dump(), R"({"error":{"code":-119,"data":{"failed_attempts":3,"first_failed_at":1700000000,"max_attempts":5},"message":"Authentication failure"},"id":"not-a-uuid","jsonrpc":"2.0"})");
  EXPECT_EQ(login.events.back().event_type, ndd::security_log::SecurityEventType::AuthLoginFailure);
  EXPECT_EQ(login.events.back().details, nlohmann::json({{"attempts", 3}}));
  EXPECT_FALSE(login.events.back().user_id);

  // An internal failure gives the code of a refusal with a plain message and no data, so the text
  // "down" stays out of the reply.
  login.answer = ndd::unexpected(DispatcherError::DatabaseError("down"));
  EXPECT_EQ(login.send(kCreds)["error"], nlohmann::json({{"code", -119}, {"message", "authentication failure"}}));

  // Missing credentials: the check is not asked.
  const auto asked = login.passwords_seen.size();
  // A username of 5 is not a string and counts as missing. The numeric id 7 is not echoed either:
  // the reply has a null id.
  auto missing = login.send(R"({"id":7,"params":{"username":5,"password":"pw-secret"}})");
  EXPECT_EQ(missing.dump(), R"({"error":{"code":-119,"message":"authentication failure"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_FALSE(login.events.back().username);
  // The correlation id comes from the message context, so even an unparsable body gets a reply the
  // client can match.
  EXPECT_EQ(login.send("not json", "c-1")["id"], "c-1");
  // 100,000 levels of params: reading the credentials out of them would run out of stack.
  const std::string deep = R"({"id":"deep","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The id is null although the body holds "deep".
  EXPECT_EQ(login.send(deep).dump(), R"({"error":{"code":-119,"message":"authentication failure"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(login.passwords_seen.size(), asked);

  // Without a reply target: only the warning.
  const auto events = login.events.size();
  EXPECT_TRUE(login.send(kCreds, uuid, false).is_null());
  EXPECT_EQ(login.events.size(), events);
  EXPECT_EQ(capture.with_message("Auth message without reply_to, skipping").size(), 1u);

  // Proves the secret did pass through the check; otherwise the two searches below could succeed
  // on a password that was never read.
  EXPECT_EQ(login.passwords_seen.front(), "pw-secret");
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("pw-secret"), std::string::npos) << e.message;
  for (const auto& e : login.events)
    if (e.details) EXPECT_EQ(e.details->dump().find("pw-secret"), std::string::npos);
}

TEST(LoginTask, FailedPublishIsTheTasksError) {
  Login login;
  // Replaces the publish hook alone; the check and the event recording go on working as built.
  login.core.publish = [](std::string, std::string) -> boost::asio::awaitable<ndd::Result<void, std::string>> {
    co_return ndd::unexpected(std::string("channel is closed"));
  };
  ndd::amqp::MessageContext ctx;
  ctx.body.assign(kCreds.begin(), kCreds.end());
  ctx.reply_to = "client_q";
  auto r = nivaro_test::run(ndd::road::handle_auth_message(login.core, ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "AMQP error: Failed to publish auth reply: channel is closed");
  EXPECT_EQ(login.events.size(), 1u);  // handed over before the publish
}

}  // namespace
