// The client reply publisher on a channel of the management host, as the client's reply queue
// receives it.
#include <gtest/gtest.h>

#include "publish/client/reply.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using ndd::publish::client::publish_reply;
using Outcome = ndd::Result<void, ndd::error::DispatcherError>;

// Three publishes run in one coroutine: to a live queue, to a queue name nobody holds, and on a
// closed channel. All share one correlation id and body, so reading the client's queue afterwards
// shows exactly which of them arrived.
TEST(ClientReply, ReachesTheClientsQueueWithItsCorrelationIdOnly) {
  ASSERT_EQ(publish_test::broker_ready(), "");
  auto client = publish_test::tap("mgmt_vhost", {});
  ASSERT_TRUE(client);
  const std::string correlation = ndd::core::Uuid::random_v4().to_string();
  const std::string body = R"({"jsonrpc":"2.0","id":"x","result":{"code":1,"data":null}})";
  struct Sent {
    Outcome to_client, to_nobody, on_closed;
  };
  // The outcomes are carried out in Sent and checked afterwards, because gtest's ASSERT macros
  // expand to a plain return, which a coroutine cannot contain. A missing channel therefore throws
  // instead.
  auto sent = nivaro_test::run([&]() -> asio::awaitable<Sent> {
    auto channel = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
    if (!channel) throw std::runtime_error(channel.error().to_string());
    Sent out;
    // The empty exchange name is the AMQP default exchange, which routes by queue name, so the
    // routing key is the client's queue itself.
    out.to_client = co_await publish_reply(*channel, "", client->queue(), correlation, body);
    // A client that went away: its queue is gone, the broker drops the reply.
    out.to_nobody = co_await publish_reply(*channel, "", nivaro_test::unique_name("gone"), correlation, body);
    auto closed = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
    if (!closed) throw std::runtime_error(closed.error().to_string());
    (void)co_await closed->close();
    out.on_closed = co_await publish_reply(*closed, "", client->queue(), correlation, body);
    co_return out;
  });
  EXPECT_TRUE(sent.to_client);
  EXPECT_TRUE(sent.to_nobody);
  ASSERT_FALSE(sent.on_closed);
  EXPECT_EQ(sent.on_closed.error().to_string(),
            "AMQP error: Failed to publish reply: AMQP channel usage error: channel is closed");

  auto got = publish_test::received(*client, correlation);
  // Exactly one: a reply that got through on the closed channel would make it two.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].exchange, "");
  EXPECT_EQ(got[0].routing_key, client->queue());
  // The whole property set is compared, so a publisher that sets a further property fails here.
  // Delivery mode 2 marks the message persistent.
  rmq::Properties expected;
  expected.correlation_id = correlation;
  expected.content_type = "application/json";
  expected.delivery_mode = 2;
  EXPECT_EQ(got[0].properties, expected);
  EXPECT_EQ(got[0].body, body);
}

}  // namespace
