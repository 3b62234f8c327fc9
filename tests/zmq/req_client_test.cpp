// The REQ client against a peer on real TCP: identities, replies of several frames, the bounded
// connect and reply waits, requests served one at a time, and a request given up by its caller.
#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "nivaro_zmq/req_client.hpp"
#include "peer.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nivaro_test::run;
using nivaro_zmq::Clock;
using nivaro_zmq::Message;
using nivaro_zmq::ZmqReqClient;
using zmq_test::Answer;
using zmq_test::Peer;

std::optional<Clock::time_point> in(std::chrono::milliseconds d) { return Clock::now() + d; }

Answer echo(const zmq_test::Received& r) {
  Message reply = r.frames;
  reply.push_back("done");
  return Answer::reply(std::move(reply));
}

TEST(ZmqReqClient, CarriesItsIdentityAndEveryFrameBothWays) {
  Peer peer(echo);
  auto reply = run([&]() -> asio::awaitable<nivaro_zmq::Result<Message>> {
    auto client = co_await ZmqReqClient::connect(peer.endpoint(), 5s, "dispatcher_test", in(5s));
    if (!client) co_return std::unexpected(client.error());
    EXPECT_EQ(client->endpoint(), peer.endpoint());
    co_return co_await client->request({"first", "", "third"});
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, (Message{"first", "", "third", "done"}));
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].identity, "dispatcher_test");
  EXPECT_EQ(got[0].frames, (Message{"first", "", "third"}));
}

TEST(ZmqReqClient, IdentityLengths) {
  Peer peer(echo);
  struct Case {
    const char* name;
    std::string identity;
    bool connects;
  };
  const Case cases[] = {
      {"empty: the library chooses one", "", true},
      {"255 bytes", std::string(255, 'i'), true},
      {"256 bytes are refused", std::string(256, 'i'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client lives on its loop and goes with it, like every Asio object.
    auto connected = run([&]() -> asio::awaitable<nivaro_zmq::Result<void>> {
      auto client = co_await ZmqReqClient::connect(peer.endpoint(), 5s, c.identity, in(5s));
      if (!client) co_return std::unexpected(client.error());
      co_return nivaro_zmq::Result<void>();
    });
    EXPECT_EQ(connected.has_value(), c.connects);
    if (!connected) EXPECT_EQ(connected.error().message, "Invalid argument");
  }
}

// Every way an exchange can fail to get an answer ends with its own text, and no later than the
// deadline: a refused port at once, a listener that never speaks ZeroMQ and a peer that never
// answers at the deadline, a peer that goes away at once.
TEST(ZmqReqClient, FailuresEndWithinTheDeadline) {
  Peer silent([](const zmq_test::Received&) { return Answer::silent(); });
  Peer closing([](const zmq_test::Received&) { return Answer::close(); });
  zmq_test::MuteListener mute;
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(zmq_test::closed_port());
  const std::string handshake = "tcp://127.0.0.1:" + std::to_string(mute.port());
  struct Case {
    const char* name;
    std::string endpoint;
    std::chrono::milliseconds deadline;
    bool connects;
    std::string text;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"refused port", refused, 20s, false,
       "cannot connect to " + refused + ": connection refused or host unreachable", 0ms},
      {"no handshake", handshake, 400ms, false, "deadline has elapsed", 400ms},
      {"silent peer", silent.endpoint(), 400ms, true, "deadline has elapsed", 400ms},
      {"peer goes away", closing.endpoint(), 20s, true, "connection to " + closing.endpoint() + " lost", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto outcome = run([&]() -> asio::awaitable<std::pair<bool, nivaro_zmq::ZmqError>> {
      const auto deadline = Clock::now() + c.deadline;
      auto client = co_await ZmqReqClient::connect(c.endpoint, c.deadline, c.name, deadline);
      if (!client) co_return std::pair{false, client.error()};
      auto reply = co_await client->request({"ping"}, deadline);
      co_return std::pair{true, reply ? nivaro_zmq::ZmqError{"answered"} : reply.error()};
    });
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome.first, c.connects);
    EXPECT_EQ(outcome.second.message, c.text);
    EXPECT_GE(took, c.at_least);
    // Well inside the long deadlines: these failures do not wait for them.
    EXPECT_LT(took, c.at_least + 5s);
  }
}

TEST(ZmqReqClient, TheReplyWaitRunsFromTheSendWithoutAnOverallDeadline) {
  Peer late([](const zmq_test::Received&) { return Answer::reply({"late"}, 600ms); });
  auto reply = run([&]() -> asio::awaitable<nivaro_zmq::Result<Message>> {
    auto client = co_await ZmqReqClient::connect(late.endpoint(), 200ms, "bounded");
    if (!client) co_return std::unexpected(client.error());
    co_return co_await client->request({"ping"});
  });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "deadline has elapsed");

  auto unbounded = run([&]() -> asio::awaitable<nivaro_zmq::Result<Message>> {
    auto client = co_await ZmqReqClient::connect(late.endpoint(), std::nullopt, "unbounded");
    if (!client) co_return std::unexpected(client.error());
    co_return co_await client->request({"ping"});
  });
  ASSERT_TRUE(unbounded) << unbounded.error().message;
  EXPECT_EQ(*unbounded, Message{"late"});
}

TEST(ZmqReqClient, ConcurrentRequestsOnOneClientGoOutOneAfterTheOther) {
  Peer peer([](const zmq_test::Received& r) { return Answer::reply({r.frames.at(0) + "-reply"}, 150ms); });
  auto replies = run([&]() -> asio::awaitable<std::vector<nivaro_zmq::Result<Message>>> {
    auto client = co_await ZmqReqClient::connect(peer.endpoint(), 5s, "t", in(5s));
    if (!client) co_return std::vector<nivaro_zmq::Result<Message>>{std::unexpected(client.error())};
    auto [a, b, c] = co_await (client->request({"a"}) && client->request({"b"}) && client->request({"c"}));
    co_return std::vector<nivaro_zmq::Result<Message>>{a, b, c};
  });
  ASSERT_EQ(replies.size(), 3u);
  const char* expected[] = {"a-reply", "b-reply", "c-reply"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(replies[i]) << replies[i].error().message;
    EXPECT_EQ(replies[i]->at(0), expected[i]);
  }
  auto got = peer.received();
  ASSERT_EQ(got.size(), 3u);
  // In the order asked, each only after the previous one was answered.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].frames.at(0), std::string(1, static_cast<char>('a' + i)));
  EXPECT_GE(got[1].at - got[0].at, 140ms);
  EXPECT_GE(got[2].at - got[1].at, 140ms);
}

// A caller that gives up frees the client: the next request is not stuck behind it. It fails,
// since the socket still owes the peer's answer to the abandoned one.
TEST(ZmqReqClient, AnAbandonedRequestFreesTheClient) {
  Peer silent([](const zmq_test::Received&) { return Answer::silent(); });
  auto second = run([&]() -> asio::awaitable<nivaro_zmq::Result<Message>> {
    auto client = co_await ZmqReqClient::connect(silent.endpoint(), std::nullopt, "t", in(5s));
    if (!client) co_return std::unexpected(client.error());
    asio::steady_timer give_up(co_await asio::this_coro::executor, 200ms);
    auto first = co_await (client->request({"one"}) || give_up.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "the timer ends the first request";
    co_return co_await client->request({"two"}, in(2s));
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Operation cannot be accomplished in current state");
  EXPECT_EQ(silent.received().size(), 1u);
}

}  // namespace
