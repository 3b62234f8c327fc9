// The management reply channel as a client sees it: the reply that reaches its queue, the error
// reply of each kind, what happens before the channel exists and after a publish failed.
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "publish/client/reply.hpp"
#include "broker.hpp"
#include "road/mgmt_reply.hpp"
#include "error/auth.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ndd::core::Uuid;
using ndd::road::MgmtReplyChannel;
using ndd::error::DispatcherError;
using nlohmann::json;

// Gives every test a simulated client on a newly declared queue with a unique name, so replies
// left over from one test cannot be counted in another.
class MgmtReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core_test::broker_ready(), "") << "the local broker is needed";
    auto login = nivaro_test::broker_login("mgmt_vhost");
    ASSERT_TRUE(login) << login.error();
    auto sim = nivaro_test::AgentSim::start(
        {.login = *login, .queue = nivaro_test::unique_name("client"), .declare = true});
    ASSERT_TRUE(sim) << sim.error();
    client_ = std::move(*sim);
  }

  // The client's messages once `count` arrived (at most 5 s).
  std::vector<nivaro_test::AgentMessage> replies(std::size_t count) {
    // Blocks the calling thread while polling, so it is used after the coroutine run has returned.
    // It hands back whatever arrived when time is up, possibly fewer than `count`; the caller has
    // to assert the size before indexing.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (client_->messages().size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return client_->messages();
  }

  std::unique_ptr<nivaro_test::AgentSim> client_;
};

// True when the failure signal completes within `bound`.
asio::awaitable<bool> signalled(MgmtReplyChannel& replies, std::chrono::milliseconds bound) {
  // Races the signal against a timer; index 0 means the signal came first. A true result also uses
  // the signal up, which is why a second call after two failed publishes is expected to return
  // false.
  asio::steady_timer t(co_await asio::this_coro::executor, bound);
  auto r = co_await (replies.wait_failed() || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// The pool's error is thrown because a coroutine cannot use ASSERT. The channel is moved out, so
// the caller owns it and may close it or hand it to a reply channel.
asio::awaitable<rmq::Channel> open_channel() {
  auto ch = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
  if (!ch) throw std::runtime_error(ch.error().to_string());
  co_return std::move(*ch);
}

TEST_F(MgmtReply, ErrorRepliesCarryTheRequestIdAndTheKindsCodeNeverTheDatabaseText) {
  struct Case {
    const char* name;
    DispatcherError error;
    json expected_error;
  };
  // Only the database error is masked: its text about relation "x" must not reach the client,
  // which sees code -32603 and a fixed message. The duplicate request keeps its own text word for
  // word.
  const Case cases[] = {
      {"database error masked", DispatcherError::DatabaseError("relation \"x\" does not exist"),
       {{"code", -32603}, {"message", "Internal database error"}}},
      {"no session token", ndd::error::AuthError::NoSessionToken(), {{"code", -9494}, {"message", "No session token"}}},
      {"duplicate request", DispatcherError::DuplicateRequest("request 1 already exists"),
       {{"code", -1000}, {"message", "request 1 already exists"}}},
  };
  // Kept outside the coroutine for the checks after the run. The uuid is the id inside the JSON
  // body, while the case name travels as correlation id, so mixing up the two would show.
  std::vector<Uuid> ids;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    MgmtReplyChannel replies(co_await asio::this_coro::executor);
    replies.set_mgmt_reply_channel(co_await open_channel());
    for (const auto& c : cases) {
      ids.push_back(Uuid::random_v4());
      auto sent = co_await ndd::road::send_error_reply(replies, c.error, client_->queue(), c.name, ids.back());
      // gtest evaluates the streamed part only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(sent) << c.name << ": " << sent.error().to_string();
    }
    replies.clear_mgmt_reply_channel();
  });
  auto got = replies(std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i].properties.correlation_id, c.name);
    EXPECT_EQ(got[i].properties.content_type, "application/json");
    // Delivery mode 2 marks the message persistent, and the empty exchange checked next is AMQP's
    // default one, which routes by queue name.
    EXPECT_EQ(got[i].properties.delivery_mode, 2);
    EXPECT_EQ(got[i].exchange, "");
    // Members in wire order: jsonrpc, id, error (code, data, message).
    json expected = json::object({{"jsonrpc", "2.0"}, {"id", ids[i].to_string()}, {"error", c.expected_error}});
    // The raw text is compared as well because a parsed nlohmann::json object sorts its keys and
    // so cannot reveal the order of members on the wire.
    EXPECT_EQ(got[i].body, "{\"jsonrpc\":\"2.0\",\"id\":\"" + ids[i].to_string() +
                               "\",\"error\":" + c.expected_error.dump() + "}")
        << c.name;
    EXPECT_EQ(got[i].json, expected) << c.name;
  }
}

TEST_F(MgmtReply, WithoutAChannelNothingIsSentAndNoRestartIsAsked) {
  nivaro_test::run([&]() -> asio::awaitable<void> {
    // No channel is ever set on this object. Both ways of sending must then fail with the same
    // error, and neither may raise the failure signal, since restarting is reserved for a publish
    // that was tried and failed.
    MgmtReplyChannel replies(co_await asio::this_coro::executor);
    auto plain = co_await ndd::road::publish_client_reply(replies, "{}", client_->queue(), "r1");
    auto error = co_await ndd::road::send_error_reply(replies, ndd::error::AuthError::NoSessionToken(),
                                                            client_->queue(), "r2", Uuid::random_v4());
    for (const auto* r : {&plain, &error}) {
      EXPECT_FALSE(*r);
      if (!*r) EXPECT_EQ(r->error().to_string(), "AMQP error: mgmt reply channel not initialized");
    }
    EXPECT_FALSE(co_await signalled(replies, 100ms));
  });
  EXPECT_TRUE(client_->messages().empty());
}

TEST_F(MgmtReply, AFailedPublishAsksForOneRestartHoweverOftenItFails) {
  nivaro_test::run([&]() -> asio::awaitable<void> {
    MgmtReplyChannel replies(co_await asio::this_coro::executor);
    auto dead = co_await open_channel();
    (void)co_await dead.close();
    // The channel is closed before it is handed over, so each publish through it fails in a
    // predictable way with "channel is closed".
    replies.set_mgmt_reply_channel(std::move(dead));
    for (int i = 0; i < 2; ++i) {
      auto r = co_await ndd::road::publish_client_reply(replies, "{}", client_->queue(), "r");
      EXPECT_FALSE(r);
      if (!r)
        EXPECT_EQ(r.error().to_string(),
                  "AMQP error: Failed to publish reply: AMQP channel usage error: channel is closed");
    }
    EXPECT_TRUE(co_await signalled(replies, 1s)) << "a failed publish raises the signal";
    EXPECT_FALSE(co_await signalled(replies, 100ms)) << "two failures leave one remembered wake-up";
  });
}

TEST_F(MgmtReply, AChannelReplacedDuringAPublishStaysUsableForIt) {
  nivaro_test::run([&]() -> asio::awaitable<void> {
    MgmtReplyChannel replies(co_await asio::this_coro::executor);
    replies.set_mgmt_reply_channel(co_await open_channel());
    // Taken before the channel is replaced and then cleared. The borrowed handle must keep the old
    // channel open on its own, as a publish already under way would need.
    auto borrowed = replies.mgmt_reply_channel();
    EXPECT_TRUE(borrowed);
    replies.set_mgmt_reply_channel(co_await open_channel());
    replies.clear_mgmt_reply_channel();
    // Publishes on the borrowed channel directly and not through `replies`, which holds no channel
    // any more at this point.
    auto sent = co_await ndd::publish::client::publish_reply(**borrowed, "", client_->queue(), "old", "{\"a\":1}");
    EXPECT_TRUE(sent);
    // Replacing or clearing a channel is not a failure and must not ask for a restart.
    EXPECT_FALSE(co_await signalled(replies, 50ms));
  });
  auto got = replies(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].properties.correlation_id, "old");
}

}  // namespace
