// The AMQP client library against the local broker; broker outages are played by a TCP relay.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using nivaro_test::run;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace nivaro_rabbitmq;
using nivaro_test::TcpProxy;

// Suspends the coroutine and not its thread, so other coroutines on the same loop go on during the
// wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Received {
  bool timed_out = false;
  std::optional<Delivery> delivery;  // nothing and not timed out: the stream ended
};

// Waits for a delivery or the timer, whichever comes first. The || operator cancels the loser, so
// after a timeout no pending next() is left to take a later delivery. Index 1 is the timer.
asio::awaitable<Received> next_within(DeliveryReceiver& rx, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (rx.next() || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return Received{true, std::nullopt};
  co_return Received{false, std::move(std::get<0>(r))};
}

struct Broker {
  std::string host;
  std::uint16_t port = 0;
  RabbitConnectionManager mgmt;     // mgmt_vhost
  RabbitConnectionManager storage;  // storage_vhost
};

// Gives nothing unless all six variables are set. Each manager has its own user and virtual host
// on the same broker.
std::optional<Broker> broker() {
  auto host = nivaro_test::env("AMQP_HOST");
  auto port = nivaro_test::env("AMQP_PORT");
  auto mu = nivaro_test::env("AMQP_MGMT_DISPATCHER_USER"), mp = nivaro_test::env("AMQP_MGMT_DISPATCHER_PASS");
  auto su = nivaro_test::env("AMQP_MGMT2STORAGE_USER"), sp = nivaro_test::env("AMQP_MGMT2STORAGE_PASS");
  if (!host || !port || !mu || !mp || !su || !sp) return std::nullopt;
  Broker b{*host, static_cast<std::uint16_t>(std::stoi(*port)), {}, {}};
  b.mgmt = RabbitConnectionManager{*mu, *mp, *host, "mgmt_vhost", b.port, 30};
  b.storage = RabbitConnectionManager{*su, *sp, *host, "storage_vhost", b.port, 30};
  return b;
}

// Missing settings fail the test instead of skipping it. GTEST_FAIL returns from the enclosing
// function, so this belongs in the test body and not inside a coroutine.
#define REQUIRE_BROKER(b_)                                                            \
  auto b_##_opt = broker();                                                           \
  if (!b_##_opt) GTEST_FAIL() << "AMQP_* variables are not set; run via scripts/test"; \
  Broker b_ = *b_##_opt

// Registers a pool under a key of its own (the registry is process-wide and keeps every pool).
std::string add_pool(const RabbitConnectionManager& m, std::size_t size, PoolTimeouts t = {}) {
  std::string key = nivaro_test::unique_name(m.vhost);
  bool ok = false;
  run([&]() -> asio::awaitable<void> { ok = (co_await RabbitPools::add_pool(key, m, size, t)).has_value(); });
  EXPECT_TRUE(ok);
  return key;
}

// The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow. This
// records the failure and leaves with co_return. Only the coroutine it stands in ends: code after
// the surrounding run() still executes, and cleanup further down the coroutine is skipped.
#define CO_REQUIRE(cond_)                  \
  if (!(cond_)) {                          \
    ADD_FAILURE() << "required: " #cond_; \
    co_return;                             \
  }

// Takes a channel of its own, because the test's channel may have been closed by then. This is
// cleanup only: failing to get a channel or to delete the queue is not reported.
asio::awaitable<void> delete_queue(const std::string& key, const std::string& queue) {
  auto ch = co_await RabbitPools::get_channel(key);
  if (ch) co_await ch->queue_delete({.queue = queue});
}

TEST(RabbitPools, UnknownKeyIsAChannelCloseErrorAndTouchesNoPool) {
  RabbitConnectionManager unreachable{"u", "p", "127.0.0.1", "mgmt_vhost", 1, 30};
  std::string registered = add_pool(unreachable, 2);
  std::string upper = registered;
  // The same key in another letter case must not be found, since the registry compares keys
  // exactly.
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  for (const std::string& key : {nivaro_test::unique_name("storage_vhost"), upper}) {
    run([&]() -> asio::awaitable<void> {
      auto r = co_await RabbitPools::get_channel(key);
      CO_REQUIRE(!r);
      EXPECT_EQ(r.error().kind, AmqpErrorKind::ChannelCloseFailure);
      EXPECT_EQ(r.error().to_string(), "AMQP channel close error: RabbitMQ pool with key '" + key + "' not found");
    });
  }
  // The lookup fails before any pool is asked for a connection, so the registered pool has not
  // even tried its unreachable address.
  EXPECT_EQ(RabbitPools::pool_size(registered), 0u);
}

TEST(RabbitPools, DuplicateKeyIsRefusedAndTheFirstPoolKeepsServing) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 2);
  run([&]() -> asio::awaitable<void> {
    RabbitConnectionManager other = b.mgmt;
    // The second manager could not log in. If it had replaced the first one, get_channel at the
    // end would fail.
    other.password = "wrong";
    auto again = co_await RabbitPools::add_pool(key, other, 5);
    CO_REQUIRE(!again);
    EXPECT_EQ(again.error(), "Pool with key '" + key + "' already exists");
    auto ch = co_await RabbitPools::get_channel(key);
    EXPECT_TRUE(ch) << ch.error().to_string();
  });
}

TEST(RabbitPools, WrongPasswordFailsItsPoolOnly) {
  REQUIRE_BROKER(b);
  RabbitConnectionManager bad = b.storage;
  bad.password += "-wrong";
  std::string bad_key = add_pool(bad, 2);
  std::string good_key = add_pool(b.storage, 2);
  run([&]() -> asio::awaitable<void> {
    auto r = co_await RabbitPools::get_channel(bad_key);
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().kind, AmqpErrorKind::ConnectionUsageFailure);
    // The text grows by one layer at each level: the connect error, then the prefix from
    // Pool::get, then the one from get_channel, and the error kind in front of them all.
    EXPECT_TRUE(r.error().to_string().starts_with(
        "AMQP connection usage error: Connection get error: Error occurred while creating a new object: "
        "AMQP connection open error: "))
        << r.error().to_string();
    EXPECT_NE(r.error().message.find("ACCESS_REFUSED"), std::string::npos) << r.error().message;
    // Pool::get counts the slot before it connects and gives it back when the connect fails.
    // Otherwise two failures would use up this pool of two for good.
    EXPECT_EQ(RabbitPools::pool_size(bad_key), 0u);  // a failed connect leaves nothing behind

    auto good = co_await RabbitPools::get_channel(good_key);
    EXPECT_TRUE(good) << good.error().to_string();
  });
}

TEST(RabbitPools, ChannelsShareTheIdleConnection) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 4);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(first);
    auto second = co_await RabbitPools::get_channel(key, QosSettings{0, 32, false});
    CO_REQUIRE(second);
    // get_channel lends the connection only while the channel opens. The second call therefore
    // finds it idle and opens no other, although the pool allows four.
    EXPECT_EQ(RabbitPools::pool_size(key), 1u);
    EXPECT_NE(first->id(), second->id());
    EXPECT_TRUE(first->is_open() && second->is_open());
  });
}

TEST(RabbitPools, NumbersOfReleasedChannelsAreUsedAgain) {
  REQUIRE_BROKER(b);
  // With room for a single connection, the twenty channels share one set of channel numbers.
  std::string key = add_pool(b.storage, 1);
  std::set<std::uint16_t> ids;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto ch = co_await RabbitPools::get_channel(key);
      CO_REQUIRE(ch);
      ids.insert(ch->id());
      // Even rounds wait for the close and odd rounds just let `ch` go out of scope. One distinct
      // number after twenty rounds means both ways give the number back before the next channel
      // opens.
      if (i % 2 == 0) CO_REQUIRE(co_await ch->close());  // otherwise dropped: closed in the background
    }
  });
  EXPECT_EQ(ids.size(), 1u);
}

TEST(Channel, RoundTripKeepsPropertiesHeadersAndTopology) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 2);
  std::string queue = nivaro_test::unique_name("rt_queue");
  std::string exchange = nivaro_test::unique_name("rt_exchange");
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    // An auto-delete exchange goes away with its last binding, so deleting the queue at the end
    // cleans up both.
    CO_REQUIRE(co_await ch->exchange_declare({.exchange = exchange, .auto_delete = true}));
    auto declared =
        co_await ch->queue_declare({.queue = queue, .arguments = {{"x-message-ttl", 60000}, {"x-max-priority", 5}}});
    CO_REQUIRE(declared);
    EXPECT_EQ(declared->queue, queue);
    // Passive declarations see what exists with the same arguments.
    EXPECT_TRUE(co_await ch->exchange_declare({.exchange = exchange, .passive = true}));
    CO_REQUIRE(co_await ch->queue_bind(queue, exchange, "rk"));

    Properties props;
    props.content_type = "application/json";
    props.reply_to = "reply.queue";
    props.correlation_id = "0b7f5a1e-1c1d-4f53-9d52-4a4c3f7c2a10";
    props.delivery_mode = 2;
    props.priority = 3;
    FieldTable meta;
    meta["k"] = "v";
    FieldTable headers;
    headers["node"] = "n-1";
    headers["attempt"] = 7;
    headers["urgent"] = true;
    // A table inside a table, next to a string, a number and a boolean, so the whole-properties
    // comparison below also covers nesting.
    headers["meta"] = meta;
    props.headers = headers;
    std::string body = R"({"jsonrpc":"2.0","method":"ping"})";
    CO_REQUIRE(co_await ch->publish(exchange, "rk", props, body));

    // A consumer channel has a connection of its own. That is why it survives the refusal that
    // closes `ch` further down.
    auto consumer_channel = co_await RabbitPools::get_consumer_channel(key, QosSettings{0, 10, false});
    CO_REQUIRE(consumer_channel);
    auto rx = co_await create_consumer(*consumer_channel, {.queue = queue});
    CO_REQUIRE(rx);
    auto got = co_await next_within(*rx, 5s);
    CO_REQUIRE(got.delivery);
    const Delivery& d = *got.delivery;
    EXPECT_EQ(d.body, body);
    EXPECT_EQ(d.properties, props);
    EXPECT_FALSE(d.consumer_tag.empty());
    EXPECT_EQ(d.deliver.consumer_tag, d.consumer_tag);
    EXPECT_EQ(d.deliver.exchange, exchange);
    EXPECT_EQ(d.deliver.routing_key, "rk");
    EXPECT_FALSE(d.deliver.redelivered);
    // The delivery acknowledges itself on the channel it came from, so the caller passes neither
    // channel nor tag.
    EXPECT_TRUE(co_await d.ack());

    // A broker refusal closes just that channel, and says why.
    auto missing = co_await ch->queue_declare({.queue = nivaro_test::unique_name("absent"), .passive = true});
    CO_REQUIRE(!missing);
    // In AMQP the broker answers a failed passive declare by closing the channel. The reply code
    // and text it gives become the message of the error.
    EXPECT_EQ(missing.error().kind, AmqpErrorKind::ChannelUsageFailure);
    EXPECT_TRUE(missing.error().message.starts_with("404 NOT_FOUND")) << missing.error().message;
    EXPECT_FALSE(ch->is_open());
    EXPECT_FALSE(co_await ch->publish(exchange, "rk", {}, "x"));
    EXPECT_TRUE(consumer_channel->is_open());

    // A consumer on a missing queue is refused and starts nothing.
    auto other = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(other);
    auto none = co_await create_consumer(*other, {.queue = nivaro_test::unique_name("absent")});
    EXPECT_FALSE(none);

    // `ch` was closed by the refused declare, so the cleanup needs a fresh channel.
    auto cleanup = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(cleanup);
    EXPECT_TRUE(co_await cleanup->queue_delete({.queue = queue}));
  });
}

// A key's length goes out in one byte: a longer key is refused on every path that writes a table,
// before the broker sees a frame, and the connection keeps serving; 255 bytes still go through.
TEST(Channel, TableKeysLongerThan255BytesAreRefusedBeforeTheBroker) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 2);
  std::string queue = nivaro_test::unique_name("key_queue");
  const std::string longest(255, 'k');
  const std::string too_long(256, 'k');
  // The long key at the top level, in a nested table and in a table inside an array: a check that
  // looked only at the outer keys would let the last two through.
  const FieldTable oversized[] = {
      {{too_long, "v"}},
      {{"outer", FieldTable{{too_long, 1}}}},
      {{"list", FieldArray{FieldValue(FieldTable{{too_long, true}})}}},
  };
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));
    auto cch = co_await RabbitPools::get_consumer_channel(key);
    CO_REQUIRE(cch);
    for (const FieldTable& table : oversized) {
      Properties props;
      props.headers = table;
      // Collects the result of every path that writes a table, so that one loop can demand the
      // same error from each.
      std::vector<Result<void>> refused;
      refused.push_back(co_await ch->publish("", queue, props, "direct"));
      refused.push_back(co_await RabbitPools::publish(key, "", queue, props, "pooled", {.confirm = true}));
      refused.push_back(co_await ch->exchange_declare({.exchange = queue + "_x", .auto_delete = true, .arguments = table}));
      refused.push_back(co_await ch->queue_bind(queue, "amq.direct", "rk", table));
      auto declared = co_await ch->queue_declare({.queue = queue + "_q", .auto_delete = true, .arguments = table});
      // Drops the value a successful declare would carry and keeps the error, so results of
      // different types fit in one vector.
      refused.push_back(declared ? Result<void>{} : std::unexpected(declared.error()));
      auto consumer = co_await create_consumer(*cch, {.queue = queue, .arguments = table});
      refused.push_back(consumer ? Result<void>{} : std::unexpected(consumer.error()));
      for (const auto& r : refused) {
        CO_REQUIRE(!r);
        EXPECT_EQ(r.error(), (AmqpClientError{AmqpErrorKind::ChannelUsageFailure, "field table key longer than 255 bytes"}));
      }
      // Channels that are still open show that the refusals were local: a malformed frame would
      // have made the broker close something.
      EXPECT_TRUE(ch->is_open());
      EXPECT_TRUE(cch->is_open());
    }

    Properties props;
    // Exactly 255 bytes, at the top level and nested, is the longest key that may still be sent.
    props.headers = FieldTable{{longest, "v"}, {"outer", FieldTable{{longest, 1}}}};
    CO_REQUIRE(co_await ch->publish("", queue, props, "direct"));
    CO_REQUIRE(co_await RabbitPools::publish(key, "", queue, props, "pooled", {.confirm = true}));
    auto rx = co_await create_consumer(*cch, {.queue = queue, .no_ack = true});
    CO_REQUIRE(rx);
    for (const char* body : {"direct", "pooled"}) {
      auto got = co_await next_within(*rx, 5s);
      CO_REQUIRE(got.delivery);
      EXPECT_EQ(got.delivery->body, body);
      // A refused message that had slipped through would be ahead in the queue. Its body could
      // match, but its headers would not.
      EXPECT_EQ(got.delivery->properties.headers, props.headers);
    }
    co_await delete_queue(key, queue);
  });
}

// Follows a prefetch limit of 3 through five queued messages. The limit counts deliveries not yet
// acknowledged, so each reject or ack lets exactly one more through.
TEST(Consumer, PrefetchHoldsBackDeliveriesUntilAcked) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.storage, 2);
  std::string queue = nivaro_test::unique_name("prefetch_queue");
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));
    for (int i = 0; i < 5; ++i) CO_REQUIRE(co_await ch->publish("", queue, {}, std::to_string(i)));

    auto cch = co_await RabbitPools::get_consumer_channel(key, QosSettings{0, 3, false});
    CO_REQUIRE(cch);
    auto rx = co_await create_consumer(*cch, {.queue = queue});
    CO_REQUIRE(rx);
    // Kept without acknowledging, so that all three places stay taken.
    std::vector<Delivery> held;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await next_within(*rx, 5s);
      CO_REQUIRE(r.delivery);
      EXPECT_EQ(r.delivery->body, std::to_string(i));
      held.push_back(std::move(*r.delivery));
    }
    // Messages 3 and 4 are ready in the queue, so only the limit can hold them back. The result
    // must be a timeout and not the end of the stream.
    auto fourth = co_await next_within(*rx, 300ms);
    EXPECT_TRUE(fourth.timed_out);

    // Rejected with requeue on its own channel: it comes back, marked redelivered.
    CO_REQUIRE(co_await held[0].reject(true));
    // The reject frees one place and the broker puts "0" back near the head of the queue, so it
    // comes before "3". Now 1, 2 and the second copy of 0 are outstanding, and the limit is
    // reached again.
    auto again = co_await next_within(*rx, 5s);
    CO_REQUIRE(again.delivery);
    EXPECT_EQ(again.delivery->body, "0");
    EXPECT_TRUE(again.delivery->deliver.redelivered);
    // Delivery tags are counted per channel, so an ack by tag has to go out on the channel that
    // delivered it. With "1" settled there is room for "3".
    CO_REQUIRE(co_await cch->basic_ack(held[1].deliver.delivery_tag));
    auto next = co_await next_within(*rx, 5s);
    CO_REQUIRE(next.delivery);
    EXPECT_EQ(next.delivery->body, "3");
    co_await delete_queue(key, queue);
  });
}

enum class EndBy { QueueDeleted, ChannelClosed, ChannelDropped };

class ConsumerEnd : public testing::TestWithParam<EndBy> {};

// However the consumer ends, the receiver must first hand out what was delivered and then report
// an end, not a timeout.
TEST_P(ConsumerEnd, StreamEndsAfterQueuedRecords) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 2);
  std::string queue = nivaro_test::unique_name("end_queue");
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));
    auto cch = co_await RabbitPools::get_consumer_channel(key);
    CO_REQUIRE(cch);
    auto rx = co_await create_consumer(*cch, {.queue = queue, .no_ack = true});
    CO_REQUIRE(rx);
    for (int i = 0; i < 3; ++i) CO_REQUIRE(co_await ch->publish("", queue, {}, std::to_string(i)));

    // Shared by the switch and the loop after it. It stays 0 when the queue is deleted, so that
    // loop reads the three records after the cause of the end. In the other cases it is already 3
    // and the loop is skipped.
    int read = 0;
    switch (GetParam()) {
      case EndBy::QueueDeleted:
        // The three deliveries precede the broker's cancel on the consumer's channel.
        CO_REQUIRE(co_await ch->queue_delete({.queue = queue}));
        break;
      case EndBy::ChannelClosed:
      case EndBy::ChannelDropped:
        // Read before the channel goes away. The publishes travel on another connection, so
        // nothing orders them before the close, and records not yet delivered would be missed.
        for (; read < 3; ++read) CO_REQUIRE((co_await next_within(*rx, 5s)).delivery);
        if (GetParam() == EndBy::ChannelClosed) {
          CO_REQUIRE(co_await cch->close());
        } else {
          *cch = Channel{};
        }
        break;
    }
    for (; read < 3; ++read) {
      auto r = co_await next_within(*rx, 5s);
      CO_REQUIRE(r.delivery);
      EXPECT_EQ(r.delivery->body, std::to_string(read));
    }
    // Neither a delivery nor a timeout, which is how next_within reports the end of the stream.
    auto end = co_await next_within(*rx, 5s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_FALSE(end.delivery);
    EXPECT_TRUE(rx->finished());
    // In the first case the queue is already gone, because deleting it was the cause.
    if (GetParam() != EndBy::QueueDeleted) co_await delete_queue(key, queue);
  });
}

INSTANTIATE_TEST_SUITE_P(Causes, ConsumerEnd,
                         testing::Values(EndBy::QueueDeleted, EndBy::ChannelClosed, EndBy::ChannelDropped));

// Cuts the connection twice by way of the relay: first with the broker staying away, so a call
// fails, then with an immediate return, so the pool replaces the connection unnoticed by the
// caller.
TEST(BrokerOutage, NextCallAfterTheBrokerReturnsSucceeds) {
  REQUIRE_BROKER(b);
  TcpProxy proxy(b.host, b.port);
  RabbitConnectionManager via = b.mgmt;
  via.host = "127.0.0.1";
  via.port = proxy.port();
  std::string key = add_pool(via, 2, PoolTimeouts{1000ms, 1000ms, 5000ms});
  run([&]() -> asio::awaitable<void> {
    auto held = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(held);
    proxy.stop();
    // The owner notices the dropped socket without any call on the connection.
    for (int i = 0; i < 100 && held->is_open(); ++i) co_await sleep_for(20ms);
    EXPECT_FALSE(held->is_open());
    // A channel is not revived when the connection is lost. The holder gets an error and has to
    // ask the pool for a new one.
    EXPECT_FALSE(co_await held->publish("", "nowhere", {}, "x"));

    // The pool finds its idle connection closed and discards it, then fails to open another
    // through the stopped relay. The caller sees the connect error and not the stale connection.
    auto down = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(!down);
    EXPECT_EQ(down.error().kind, AmqpErrorKind::ConnectionUsageFailure);
    EXPECT_TRUE(down.error().message.starts_with("Connection get error: Error occurred while creating a new object: "))
        << down.error().message;

    proxy.start();
    // No reset is needed after the outage: the failed attempt freed its slot, so this call simply
    // connects again.
    auto back = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(back);
    std::string queue = nivaro_test::unique_name("outage");
    EXPECT_TRUE(co_await back->queue_declare({.queue = queue}));
    EXPECT_TRUE(co_await back->queue_delete({.queue = queue}));

    // An idle connection cut while idle is replaced, silently.
    proxy.stop();
    proxy.start();
    // The pool judges an idle connection by is_open() alone. Asking before the owner has noticed
    // the cut could lend the dead connection and fail.
    for (int i = 0; i < 100 && back->is_open(); ++i) co_await sleep_for(20ms);
    auto replaced = co_await RabbitPools::get_channel(key);
    EXPECT_TRUE(replaced) << replaced.error().to_string();
    // The dead connection left the count when it was discarded, so only its replacement is
    // counted.
    EXPECT_EQ(RabbitPools::pool_size(key), 1u);
  });
}

TEST(PoolLimits, WaitingForAConnectionIsBoundedAndAbandonedCallsLetGo) {
  REQUIRE_BROKER(b);
  TcpProxy proxy(b.host, b.port);
  proxy.set_stall(true);  // handshakes hang: the only connection stays "being opened"
  RabbitConnectionManager via = b.mgmt;
  via.host = "127.0.0.1";
  via.port = proxy.port();
  // Room for one connection, with 800 ms to open it and 200 ms to wait for a free one. The waiting
  // call must give up long before the opening one does.
  std::string key = add_pool(via, 1, PoolTimeouts{800ms, 200ms, 5000ms});
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<Channel>> first;
    // Runs beside this coroutine and writes to `first`, a local captured by reference, so the loop
    // that waits for `first` must finish before this scope ends.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first = co_await RabbitPools::get_channel(key); }, asio::detached);
    // An accepted socket proves that the first call holds the only slot. Without this wait the
    // second call might take the slot itself.
    for (int i = 0; i < 100 && proxy.accepted() == 0; ++i) co_await sleep_for(10ms);
    CO_REQUIRE(proxy.accepted() == 1);

    // The count is 1 of 1, so Pool::get queues a waiter until its deadline. When the timer fires,
    // the next round finds no slot and the deadline passed, and returns the error.
    auto second = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(!second);
    EXPECT_EQ(second.error().to_string(),
              "AMQP connection usage error: Connection get error: timed out after 200 ms waiting for a free connection");
    EXPECT_FALSE(first.has_value());  // still handshaking

    while (!first) co_await sleep_for(20ms);
    // The stalled handshake ran into its 800 ms limit, so this is an open error and not the
    // waiting error of the second call.
    CO_REQUIRE(!*first);
    EXPECT_TRUE(first->error().message.starts_with("Connection get error: Error occurred while creating a new object: "
                                                   "AMQP connection open error: "))
        << first->error().message;
    EXPECT_EQ(RabbitPools::pool_size(key), 0u);

    // Abandoned while its connection is being opened: the slot comes back at once.
    asio::steady_timer t(ex, 100ms);
    // The timer wins after 100 ms and || cancels get_channel in the middle of its connect.
    // Unwinding the coroutine runs the slot guard in Pool::get, so the count is back to 0 as soon
    // as the race returns.
    auto raced = co_await (RabbitPools::get_channel(key) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(RabbitPools::pool_size(key), 0u);

    proxy.set_stall(false);
    // The only slot is usable again after a timeout, a failed connect and a cancelled one.
    auto ok = co_await RabbitPools::get_channel(key);
    EXPECT_TRUE(ok) << ok.error().to_string();
  });
}

// Runs `n` coroutines made by `start(i)` at once on four event-loop threads; returns once all ended.
template <class F>
void run_concurrently(int n, F start) {
  // The coroutines are spawned before any thread starts, because run() returns at once on a loop
  // without work. `start` lives until the joins are done, so coroutines made from a lambda may use
  // its captures.
  asio::io_context io;
  // Atomic because the completion handlers run on whichever of the four threads finishes a
  // coroutine.
  std::atomic<int> escaped{0};
  for (int i = 0; i < n; ++i)
    asio::co_spawn(io, start(i), [&](std::exception_ptr e) {
      if (e) ++escaped;
    });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(escaped.load(), 0);
}

// A passive declare reads the count without changing the queue. Failures also give 0, so a caller
// that expects a positive count still notices them.
asio::awaitable<std::uint32_t> message_count(const std::string& key, const std::string& queue) {
  auto ch = co_await RabbitPools::get_channel(key);
  if (!ch) co_return 0;
  auto ok = co_await ch->queue_declare({.queue = queue, .passive = true});
  co_return ok ? ok->message_count : 0;
}

// A direct exchange with a queue bound as "bound" and a queue that refuses every message bound as
// "full"; "nowhere" reaches no queue.
struct Routes {
  std::string exchange = nivaro_test::unique_name("pub_exchange");
  std::string bound = nivaro_test::unique_name("pub_bound");
  std::string full = nivaro_test::unique_name("pub_full");

  asio::awaitable<bool> declare(Channel& ch) const {
    // A length limit of 0 with "reject-publish" makes the broker nack each message for this queue
    // instead of dropping it silently.
    FieldTable refuse{{"x-max-length", 0}, {"x-overflow", "reject-publish"}};
    // The && chain stops at the first refused declaration, so later steps are not tried on a
    // channel the broker may have closed.
    co_return co_await ch.exchange_declare({.exchange = exchange, .auto_delete = true}) &&
        co_await ch.queue_declare({.queue = bound}) && co_await ch.queue_declare({.queue = full, .arguments = refuse}) &&
        co_await ch.queue_bind(bound, exchange, "bound") && co_await ch.queue_bind(full, exchange, "full");
  }
  // The exchange is not named here: it is auto-delete and goes with its last binding.
  asio::awaitable<void> remove(const std::string& key) const {
    co_await delete_queue(key, bound);
    co_await delete_queue(key, full);
  }
};

struct Outcome {
  const char* name;
  const char* route;  // a routing key of Routes; "absent" goes to an exchange that does not exist
  PublishOptions options;
  const char* error;  // the whole error text, "{x}" standing for the exchange; "" for success
  bool arrives;
};

// Each row joins a route and options with the text and arrival they must give. An unroutable
// message is an error with mandatory and a success with confirm alone, so confirm by itself does
// not prove that a queue took the message.
const Outcome kOutcomes[] = {
    {"mandatory_routed", "bound", {.mandatory = true}, "", true},
    {"mandatory_unroutable", "nowhere", {.mandatory = true},
     "AMQP message returned: 312 NO_ROUTE (exchange '{x}', routing key 'nowhere')", false},
    {"mandatory_refused_by_its_queue", "full", {.mandatory = true},
     "AMQP message nacked: the broker refused the message", false},
    {"confirm_routed", "bound", {.confirm = true}, "", true},
    // Without mandatory the broker drops what no queue takes, and acks it.
    {"confirm_unroutable", "nowhere", {.confirm = true}, "", false},
    {"confirm_refused_by_its_queue", "full", {.confirm = true},
     "AMQP message nacked: the broker refused the message", false},
    {"confirm_missing_exchange", "absent", {.confirm = true},
     "AMQP channel usage error: channel is closed: 404 NOT_FOUND - no exchange '{x}_absent' in vhost 'mgmt_vhost'",
     false},
    {"unconfirmed_routed", "bound", {}, "", true},
};

class PublishOutcome : public testing::TestWithParam<Outcome> {};

// Publishes one message by the row's route, then a marker to the bound queue. What the consumer
// receives first tells whether the message arrived, with no need to wait for a silence.
TEST_P(PublishOutcome, TellsTheCallerWhereTheMessageWent) {
  REQUIRE_BROKER(b);
  const Outcome& c = GetParam();
  std::string key = add_pool(b.mgmt, 2);
  Routes routes;
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await routes.declare(*ch));
    auto cch = co_await RabbitPools::get_consumer_channel(key);
    CO_REQUIRE(cch);
    auto rx = co_await create_consumer(*cch, {.queue = routes.bound, .no_ack = true});
    CO_REQUIRE(rx);

    // "absent" is not a routing key. It switches to an exchange that was never declared and keeps
    // the key "bound", so only the exchange can be at fault.
    bool absent = std::string_view(c.route) == "absent";
    auto r = co_await RabbitPools::publish(key, absent ? routes.exchange + "_absent" : routes.exchange,
                                           absent ? "bound" : c.route, {}, c.name, c.options);
    std::string expected = c.error;
    // The exchange name is made at run time, so the table holds a placeholder. In "{x}_absent"
    // only the first part is replaced, which gives the name published to above.
    if (auto at = expected.find("{x}"); at != std::string::npos) expected.replace(at, 3, routes.exchange);
    EXPECT_EQ(r ? "" : r.error().to_string(), expected);

    // A confirmed marker behind it: the bound queue holds the message first when it arrived.
    CO_REQUIRE(co_await RabbitPools::publish(key, routes.exchange, "bound", {}, "marker", {.mandatory = true}));
    auto first = co_await next_within(*rx, 5s);
    CO_REQUIRE(first.delivery);
    // The message body is the name of the case, so a stray message from elsewhere would not match.
    EXPECT_EQ(first.delivery->body, c.arrives ? c.name : "marker");
    co_await routes.remove(key);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishOutcome, testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PooledPublish, OnePublisherAtATimeKeepsToOneChannel) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.storage, 4);
  std::string queue = nivaro_test::unique_name("reuse_queue");
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));
    // Confirmed and unconfirmed publishes share the channel; the last one is confirmed, so the
    // broker has taken every one before it.
    for (int i = 0; i < 50; ++i)
      CO_REQUIRE(co_await RabbitPools::publish(key, "", queue, {}, std::to_string(i),
                                               {.mandatory = i % 3 == 0, .confirm = i % 2 == 1}));
    auto stats = RabbitPools::publish_channel_stats(key);
    CO_REQUIRE(stats);
    // Each publish gives its channel back before it returns and the next one takes the channel
    // used last. Fifty calls in a row therefore open one channel, on the connection that `ch`
    // already uses.
    EXPECT_EQ(stats->opened, 1u);
    EXPECT_EQ(stats->open, 1u);
    EXPECT_EQ(stats->idle, 1u);
    EXPECT_EQ(RabbitPools::pool_size(key), 1u);
    // The counting is exact because the last round, i = 49, is odd and thus confirmed.
    EXPECT_EQ(co_await message_count(key, queue), 50u);
    co_await delete_queue(key, queue);
  });
  EXPECT_FALSE(RabbitPools::publish_channel_stats(nivaro_test::unique_name("unknown")));
}

TEST(PooledPublish, AChannelTheBrokerClosedIsReplaced) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 2);
  std::string queue = nivaro_test::unique_name("replace_queue");
  std::string absent = nivaro_test::unique_name("absent_exchange");
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));
    CO_REQUIRE(co_await RabbitPools::publish(key, "", queue, {}, "1", {.confirm = true}));

    // Closed while the call waits for its confirm: the caller hears why, the channel is gone.
    auto refused = co_await RabbitPools::publish(key, absent, "k", {}, "x", {.confirm = true});
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().kind, AmqpErrorKind::ChannelUsageFailure);
    EXPECT_TRUE(refused.error().message.starts_with("channel is closed: 404 NOT_FOUND")) << refused.error().message;
    // The error left the channel unmarked as clean and the broker had closed it, so give_back took
    // it off the count instead of queueing it.
    EXPECT_EQ(RabbitPools::publish_channel_stats(key)->open, 0u);
    CO_REQUIRE(co_await RabbitPools::publish(key, "", queue, {}, "2", {.mandatory = true}));

    // Closed while idle, after an unconfirmed publish that the broker refused: dropped, not lent.
    CO_REQUIRE(co_await RabbitPools::publish(key, absent, "k", {}, "x"));
    // The unconfirmed publish succeeds as soon as the message is out, and the broker's close
    // arrives later. Closed idle channels are left out of `idle`, so the count drops to 0 when the
    // close has been noticed.
    for (int i = 0; i < 100 && RabbitPools::publish_channel_stats(key)->idle > 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(RabbitPools::publish_channel_stats(key)->idle, 0u);
    CO_REQUIRE(co_await RabbitPools::publish(key, "", queue, {}, "3", {.mandatory = true}));

    auto stats = RabbitPools::publish_channel_stats(key);
    // One channel for "1", which the missing exchange then closed, one for "2", closed while idle,
    // and one for "3". Only the last is still open.
    EXPECT_EQ(stats->opened, 3u);
    EXPECT_EQ(stats->open, 1u);
    // Just "1", "2" and "3": neither message to the missing exchange reached this queue.
    EXPECT_EQ(co_await message_count(key, queue), 3u);
    co_await delete_queue(key, queue);
  });
}

// More publishers than the pool has channels or connections for, on four threads. Calls have to
// queue for channels, and each must still end with a confirmed message.
TEST(PooledPublish, TwoHundredAtOnceThroughTenConnections) {
  REQUIRE_BROKER(b);
  std::string key = add_pool(b.mgmt, 10);
  std::string queue = nivaro_test::unique_name("burst_queue");
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));
  });
  // Guards `errors`, since the coroutines finish on different threads.
  std::mutex mu;
  std::vector<std::string> errors;
  run_concurrently(200, [&](int i) -> asio::awaitable<void> {
    // Mandatory also asks for the confirm, so a success means the broker has the message and the
    // count below needs no waiting.
    auto r = co_await RabbitPools::publish(key, "", queue, {}, std::to_string(i), {.mandatory = true});
    if (r) co_return;
    std::lock_guard lk(mu);
    errors.push_back(r.error().to_string());
  });
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, e.g. " << errors.front();
  EXPECT_LE(RabbitPools::pool_size(key), 10u);
  auto stats = RabbitPools::publish_channel_stats(key);
  ASSERT_TRUE(stats);
  EXPECT_LE(stats->open, 10 * kPublishChannelsPerConnection);
  // Nothing is lent any more, so a difference would be a channel that was never given back.
  EXPECT_EQ(stats->idle, stats->open);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await message_count(key, queue), 200u);
    co_await delete_queue(key, queue);
  });
}

// Takes publishes through the ways of giving up: while waiting for a channel, while waiting for a
// confirm, and through a lost connection. After each, the channel counts or a further publish show
// that no slot was lost.
TEST(PooledPublish, GivingUpLeavesThePoolUsable) {
  REQUIRE_BROKER(b);
  TcpProxy proxy(b.host, b.port);
  RabbitConnectionManager via = b.mgmt;
  via.host = "127.0.0.1";
  via.port = proxy.port();
  std::string key = add_pool(via, 1, PoolTimeouts{1000ms, 1000ms, 5000ms});
  // The pool has one connection, so the per-connection number is the limit for the whole pool.
  const std::size_t limit = kPublishChannelsPerConnection;
  std::string queue = nivaro_test::unique_name("give_up_queue");
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = co_await RabbitPools::get_channel(key);
    CO_REQUIRE(ch);
    CO_REQUIRE(co_await ch->queue_declare({.queue = queue}));

    // Publishes spawned now and collected later.
    std::vector<std::optional<Result<void>>> held(limit);
    // Each handler keeps a reference to its element, so `held` must not be resized and a round
    // must be complete before the next one starts. The reset lets all_done() tell the rounds
    // apart.
    auto spawn_all = [&] {
      for (auto& slot : held) {
        slot.reset();
        asio::co_spawn(ex, RabbitPools::publish(key, "", queue, {}, "held", {.confirm = true}),
                       [&slot](std::exception_ptr, Result<void> r) { slot = std::move(r); });
      }
    };
    auto all_done = [&] { return std::ranges::all_of(held, [](const auto& s) { return s.has_value(); }); };
    spawn_all();
    for (int i = 0; i < 500 && !all_done(); ++i) co_await sleep_for(10ms);
    CO_REQUIRE(all_done());
    // The calls overlap, so none could reuse the channel of another and the pool was filled to its
    // limit.
    EXPECT_EQ(RabbitPools::publish_channel_stats(key)->open, limit);

    // Every channel waits for a held-back confirm: the next publisher waits for a channel.
    proxy.set_hold_replies(true);
    spawn_all();
    // Gives the spawned calls time to take every channel before the late one asks.
    co_await sleep_for(20ms);
    auto late = co_await RabbitPools::publish(key, "", queue, {}, "late", {.confirm = true, .timeout = 150ms});
    CO_REQUIRE(!late);
    // The words in brackets name the step that ran out of time. Here the message was never sent,
    // because no channel came free.
    EXPECT_EQ(late.error().to_string(), "AMQP timeout: publish not done within 150 ms (waiting for a channel)");
    asio::steady_timer t(ex, 150ms);
    // Also queued for a channel, but ended by cancellation instead of its own deadline.
    auto raced = co_await (RabbitPools::publish(key, "", queue, {}, "gone", {}) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    proxy.set_hold_replies(false);
    for (int i = 0; i < 500 && !all_done(); ++i) co_await sleep_for(10ms);
    CO_REQUIRE(all_done());
    for (auto& r : held) EXPECT_TRUE(*r) << r->error().to_string();
    auto stats = RabbitPools::publish_channel_stats(key);
    EXPECT_EQ(stats->open, limit);
    // Both waiters that gave up left the list, so the wake-ups of the returning channels were not
    // lost on them and every channel is idle again.
    EXPECT_EQ(stats->idle, limit);

    // Out of time, then cancelled, while the confirm is held back: each gives its channel up.
    proxy.set_hold_replies(true);
    // This time a channel is idle, so the message goes out and only the confirm is missing. The
    // error therefore names the confirm and not the channel.
    auto unconfirmed = co_await RabbitPools::publish(key, "", queue, {}, "late", {.confirm = true, .timeout = 150ms});
    CO_REQUIRE(!unconfirmed);
    EXPECT_EQ(unconfirmed.error().to_string(),
              "AMQP timeout: publish not done within 150 ms (waiting for the broker's confirm)");
    t.expires_after(150ms);
    auto cancelled = co_await (RabbitPools::publish(key, "", queue, {}, "gone", {.mandatory = true}) ||
                               t.async_wait(asio::use_awaitable));
    EXPECT_EQ(cancelled.index(), 1u);
    // One channel less for the timeout and one for the cancellation. With a confirm still
    // outstanding neither call marked its channel clean, so give_back closed both rather than lend
    // them with an old reply on the way.
    EXPECT_EQ(RabbitPools::publish_channel_stats(key)->open, limit - 2);
    proxy.set_hold_replies(false);
    auto after = co_await RabbitPools::publish(key, "", queue, {}, "after", {.mandatory = true});
    EXPECT_TRUE(after) << after.error().to_string();

    // The connection lost under a waiting confirm: told apart from a refusal.
    proxy.set_hold_replies(true);
    std::optional<Result<void>> lost;
    asio::co_spawn(ex, RabbitPools::publish(key, "", queue, {}, "lost", {.confirm = true}),
                   [&](std::exception_ptr, Result<void> r) { lost = std::move(r); });
    // Long enough for the message to be sent. Cut earlier, the call could count as unsent, and
    // publish() would try again on another channel.
    co_await sleep_for(100ms);
    proxy.stop();
    for (int i = 0; i < 500 && !lost; ++i) co_await sleep_for(10ms);
    CO_REQUIRE(lost && !*lost);
    // The message was out, so the broker may or may not have it. publish() does not repeat it,
    // which could deliver it twice, and reports a network failure instead of a nack.
    EXPECT_EQ(lost->error().kind, AmqpErrorKind::NetworkFailure) << lost->error().to_string();
    proxy.set_hold_replies(false);
    proxy.start();
    // The pool drops the idle channels and the connection that closed with the relay, then opens
    // new ones within this one call.
    auto back = co_await RabbitPools::publish(key, "", queue, {}, "back", {.mandatory = true});
    EXPECT_TRUE(back) << back.error().to_string();
    co_await delete_queue(key, queue);
  });
}

}  // namespace
