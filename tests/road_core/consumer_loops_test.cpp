// The consumer loops on the real broker: what each kind acknowledges, what goes back to the
// queue, the order a sequential loop keeps, and the end of a loop whose queue disappears.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "broker.hpp"
#include "road/ack.hpp"
#include "road/consumer_loops.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using ndd::core::runtime::TaskGroup;
using ndd::road::ConsumerGroups;
using ndd::road::ConsumerLoop;
using ndd::error::DispatcherError;
using Outcome = ndd::Result<void, DispatcherError>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the entry saw: body and redelivered flag, in the order the entry began.
struct Seen {
  // Guards `calls` while entries run; the test reads the list directly only after the run has
  // ended.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> calls;
  void add(const rmq::Delivery& d) {
    std::lock_guard lock(mu);
    calls.emplace_back(d.body, d.deliver.redelivered);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// The passive declare only asks about the queue and never creates it. If it fails the answer is
// 9999, so a missing queue cannot pass for an empty one.
asio::awaitable<std::uint32_t> messages_left(const std::string& queue) {
  auto ch = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
  auto ok = co_await ch->queue_declare({.queue = queue, .passive = true});
  (void)co_await ch->close();
  co_return ok ? ok->message_count : 9999;
}

class ConsumerLoops : public ::testing::Test {
 protected:
  // The first test to get here registers the pools. A failed assertion in SetUp keeps the test
  // body from running.
  void SetUp() override { ASSERT_EQ(core_test::broker_ready(), "") << "the local broker is needed"; }
};

// Acknowledged loop: every delivery is acknowledged after its entry, also a failed one, except a
// first delivery that failed before anything was done, which comes back once and is then
// acknowledged. A reply that could not be published after the work was done is not run again.
TEST_F(ConsumerLoops, AcknowledgedLoopAcksEveryOutcomeAndRequeuesAnUntouchedDeliveryOnce) {
  struct Case {
    const char* body;
    std::function<DispatcherError()> failure;  // none: success
    std::size_t calls;                         // how often the entry sees it
  };
  // The two database rows carry the same error text and differ only in unprocessed(). That mark,
  // not the kind of error or its text, is what sends a delivery back.
  const Case cases[] = {
      {"ok", nullptr, 1},
      {"invalid params", [] { return DispatcherError::JsonRpcValidationError("bad"); }, 1},
      {"reply not published", [] { return DispatcherError::AmqpError("Failed to publish reply: gone"); }, 1},
      {"database error after the work",
       [] { return DispatcherError::DatabaseError("Failed to acquire connection from pool: timed out"); }, 1},
      {"database down before the work",
       [] {
         return ndd::road::unprocessed(
             DispatcherError::DatabaseError("Failed to acquire connection from pool: timed out"));
       },
       2},
  };
  Seen seen;
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Warn);
  std::uint32_t left = 0;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The loop and the handling of its deliveries run in separate groups, so that each can be shut
    // down on its own.
    TaskGroup loops(ex, "loops"), deliveries(ex, "deliveries");
    auto queue = co_await core_test::private_queue("mgmt_vhost", "acked");
    auto ch = co_await rmq::RabbitPools::get_consumer_channel("mgmt_vhost", rmq::QosSettings{.prefetch_count = 8});
    auto stream = co_await rmq::create_consumer(*ch, {.queue = queue});
    ndd::road::spawn_acked_consumer(
        ConsumerGroups{loops, deliveries},
        ConsumerLoop{.label = "dispatch",
                     .stream = std::move(*stream),
                     .entry = [&](rmq::Delivery d) -> asio::awaitable<Outcome> {
                       seen.add(d);
                       for (const auto& c : cases)
                         if (d.body == c.body && c.failure) co_return ndd::unexpected(c.failure());
                       co_return Outcome{};
                     }});
    // Published in table order on a new queue, so "database down before the work" is the fifth
    // delivery on the channel. That is where delivery_tag=5 in the log line below comes from.
    for (const auto& c : cases) co_await core_test::publish_to("mgmt_vhost", queue, {}, c.body);
    // Six calls are due: four bodies once and one twice. The wait gives up after about two seconds
    // and lets the checks below report what is missing.
    for (int i = 0; i < 200 && seen.size() < 6; ++i) co_await sleep_for(10ms);
    // Time for a surplus call to show up, such as a body wrongly requeued, and for the last
    // acknowledgement to get out.
    co_await sleep_for(100ms);
    left = co_await messages_left(queue);
    // The loop stops first so that it starts no new delivery, then the running ones may finish.
    // The channel closes last because the acknowledgements travel on it.
    co_await loops.shutdown(1s);
    co_await deliveries.shutdown(1s);
    (void)co_await ch->close();
  });
  for (const auto& c : cases) {
    std::size_t calls = 0;
    for (const auto& [body, redelivered] : seen.calls)
      if (body == c.body) ++calls;
    EXPECT_EQ(calls, c.calls) << c.body;
  }
  EXPECT_EQ(left, 0u) << "nothing is left unacknowledged";
  // Exactly one line: the redelivery of the same body fails in the same way but is not returned
  // again.
  EXPECT_EQ(capture.with_message("dispatch message returned to broker (delivery_tag=5, requeue=true)").size(), 1u);
}

// An abandoned delivery (its entry threw, or was cancelled) goes back to its queue only while
// nothing was done with it: a first delivery whose entry marked no progress comes back once; one
// whose entry had begun, and any redelivery, is not requeued.
TEST_F(ConsumerLoops, AnAbandonedDeliveryIsRequeuedOnlyWhileUntouched) {
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Warn);
  std::vector<std::pair<std::string, bool>> taken;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto queue = co_await core_test::private_queue("mgmt_vhost", "abandoned");
    auto ch = co_await rmq::RabbitPools::get_consumer_channel("mgmt_vhost", rmq::QosSettings{.prefetch_count = 8});
    auto stream = co_await rmq::create_consumer(*ch, {.queue = queue});
    for (const char* b : {"untouched", "begun"}) co_await core_test::publish_to("mgmt_vhost", queue, {}, b);
    // Makes an entry that throws, after marking progress when `begin` is set. The co_return behind
    // the throw is never reached, but it makes the lambda a coroutine, so the exception comes out
    // of the awaited call.
    const auto abandon = [](bool begin) {
      return [begin](rmq::Delivery, ndd::road::DeliveryProgress progress) -> asio::awaitable<Outcome> {
        if (begin) progress.mark_begun();
        throw std::runtime_error("abandoned");
        co_return Outcome{};
      };
    };
    // The rounds are the first "untouched", then "begun", then "untouched" again after its return.
    // The third marks no progress either, so only its redelivered flag can keep it from being
    // requeued.
    for (const bool begin : {false, true, false}) {
      auto d = co_await stream->next();
      if (!d) break;
      // Noted before the delivery is moved into the call below.
      taken.emplace_back(d->body, d->deliver.redelivered);
      try {
        // Called directly rather than through a loop, so the test takes one delivery at a time and
        // knows which tag belongs to which round. The catch lets the next round go on after the
        // entry's exception.
        co_await ndd::road::run_acked_delivery("dispatch", abandon(begin), std::move(*d));
      } catch (const std::runtime_error&) {
      }
    }
    (void)co_await ch->close();
  });
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, bool>>{{"untouched", false}, {"begun", false}, {"untouched", true}}));
  // Tags count the deliveries of this channel, so the returned message has a new one, 3, and not
  // its first tag 1.
  for (const char* line : {"dispatch message returned to broker (delivery_tag=1, requeue=true)",
                           "dispatch message returned to broker (delivery_tag=2, requeue=false)",
                           "dispatch message returned to broker (delivery_tag=3, requeue=false)"}) {
    const auto events = capture.with_message(line);
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].target, "nivaro_dedezu_dispatcher::dispatcher::ack");
  }
}

TEST_F(ConsumerLoops, SequentialLoopHandlesDeliveriesInArrivalOrderOneAtATime) {
  Seen seen;
  std::vector<std::string> finished;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup loops(ex, "loops"), deliveries(ex, "deliveries");
    auto queue = co_await core_test::private_queue("mgmt_vhost", "seq");
    auto ch = co_await rmq::RabbitPools::get_consumer_channel("mgmt_vhost", rmq::QosSettings{.prefetch_count = 8});
    // With no_ack the broker counts a message as settled once it is sent, so this test is about
    // order alone.
    auto stream = co_await rmq::create_consumer(*ch, {.queue = queue, .no_ack = true});
    ndd::road::spawn_sequential_consumer(
        ConsumerGroups{loops, deliveries},
        ConsumerLoop{.label = "v4 VI event",
                     .stream = std::move(*stream),
                     .entry = [&](rmq::Delivery d) -> asio::awaitable<Outcome> {
                       seen.add(d);
                       // The first takes longest: a concurrent loop would finish it last.
                       co_await sleep_for(d.body == "1" ? 60ms : 5ms);
                       // Recorded after the sleep, so the list holds the order of finishing, not
                       // of starting. Run side by side, the 60 ms and 5 ms waits would put "1" at
                       // the end.
                       finished.push_back(d.body);
                       co_return Outcome{};
                     }});
    for (const char* b : {"1", "2", "3"}) co_await core_test::publish_to("mgmt_vhost", queue, {}, b);
    for (int i = 0; i < 200 && finished.size() < 3; ++i) co_await sleep_for(10ms);
    co_await loops.shutdown(1s);
    (void)co_await ch->close();
  });
  EXPECT_EQ(finished, (std::vector<std::string>{"1", "2", "3"}));
}

// Deleting the queue makes the broker end the consumer, which closes the stream. The loop then has
// to log one line and call on_end once.
TEST_F(ConsumerLoops, ALoopWhoseQueueIsDeletedEndsWithOneLineAndTellsItsSupervisor) {
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Warn);
  int ended = 0;
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup loops(ex, "loops"), deliveries(ex, "deliveries");
    auto queue = co_await core_test::private_queue("mgmt_vhost", "gone");
    auto ch = co_await rmq::RabbitPools::get_consumer_channel("mgmt_vhost");
    auto stream = co_await rmq::create_consumer(*ch, {.queue = queue, .no_ack = true});
    ndd::road::spawn_concurrent_consumer(
        ConsumerGroups{loops, deliveries},
        ConsumerLoop{.label = "auth",
                     .stream = std::move(*stream),
                     .entry = [](rmq::Delivery) -> asio::awaitable<Outcome> { co_return Outcome{}; },
                     .on_end = [&] { ++ended; }});
    // A second channel deletes the queue while the consumer's own stays open, so the loop can end
    // only because the queue is gone.
    auto admin = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
    (void)co_await admin->queue_delete({.queue = queue});
    (void)co_await admin->close();
    // Waits for on_end before the shutdown, which would otherwise stop the loop itself and hide
    // whether it ended on its own.
    for (int i = 0; i < 200 && ended == 0; ++i) co_await sleep_for(10ms);
    co_await loops.shutdown(1s);
    (void)co_await ch->close();
  });
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(capture.with_message("auth consumer loop ended (receiver closed)").size(), 1u);
}

}  // namespace
