// A consumer's delivery queue alone: the end after what is queued, the receiver that went away,
// and the receiver's wake-ups and cancellation across threads.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async_queue.hpp"

namespace {

namespace asio = boost::asio;
using Queue = nivaro_rabbitmq::detail::AsyncQueue<int>;

// What the receiver gets until the end.
std::vector<int> drain(const std::shared_ptr<Queue>& q) {
  // Blocks the calling thread until the queue ends. The loop below stops at the first empty pop,
  // so the queue must already be closed or be closed by another thread.
  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [q]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await Queue::pop(q)) out.push_back(*v);
        co_return out;
      },
      asio::use_future);
  // run() comes back once the coroutine has ended, so the get() after it finds the future ready
  // and rethrows whatever escaped.
  ioc.run();
  return got.get();
}

TEST(AsyncQueue, TheEndComesAfterTheQueuedItems) {
  auto q = std::make_shared<Queue>();
  EXPECT_TRUE(q->push(1));
  EXPECT_TRUE(q->push(2));
  EXPECT_TRUE(q->push(3));
  q->close();
  EXPECT_FALSE(q->push(4));
  // Closed is not yet finished: 1, 2 and 3 are still queued at this point.
  EXPECT_FALSE(q->finished());
  EXPECT_EQ(q->try_pop(), 1);
  EXPECT_EQ(drain(q), (std::vector<int>{2, 3}));
  EXPECT_TRUE(q->finished());
  // A second drain must meet the end at once instead of waiting for a push that can no longer
  // come.
  EXPECT_EQ(drain(q), std::vector<int>{});
  EXPECT_EQ(q->try_pop(), std::nullopt);
}

TEST(AsyncQueue, TryPopThatMeetsTheEndLeavesNoWaitBehind) {
  auto q = std::make_shared<Queue>();
  EXPECT_EQ(q->try_pop(), std::nullopt);
  EXPECT_TRUE(q->push(7));
  q->close();
  EXPECT_EQ(q->try_pop(), 7);
  // The same empty answer as on the open, empty queue above. try_pop does not tell "nothing yet"
  // from "ended", which is what finished() is for.
  EXPECT_EQ(q->try_pop(), std::nullopt);
  EXPECT_EQ(drain(q), std::vector<int>{});
}

TEST(AsyncQueue, AReceiverThatWentAwayTakesNothing) {
  auto q = std::make_shared<Queue>();
  EXPECT_TRUE(q->push(1));
  q->drop_receiver();
  EXPECT_FALSE(q->push(2));
  EXPECT_EQ(q->try_pop(), std::nullopt);
  // Dropping the receiver discards the queued 1 and refuses the 2, but finished() also needs the
  // close.
  EXPECT_FALSE(q->finished());  // not closed yet
  q->close();
  EXPECT_TRUE(q->finished());
}

TEST(AsyncQueue, WaitingReceiverGetsPushesAndTheEndFromAnotherThread) {
  constexpr int kItems = 2000;
  auto q = std::make_shared<Queue>();
  std::vector<int> got;
  std::thread receiver([&] { got = drain(q); });
  std::thread producer([&] {
    // One producer pushes in rising order while the receiver may be waiting, so a lost wake-up
    // hangs the test and a lost or swapped item fails the comparison below.
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(q->push(i));
    q->close();
  });
  producer.join();
  receiver.join();
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
}

TEST(AsyncQueue, CancelledWaitGivesNothingAndLosesNothing) {
  auto q = std::make_shared<Queue>();
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::optional<std::optional<int>> result;
  asio::co_spawn(ioc, Queue::pop(q),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                   EXPECT_FALSE(e);
                   result = v;
                 }));
  ioc.poll();  // the receiver waits
  EXPECT_FALSE(result);
  // Emitted on the thread that runs the loop, between poll() and run(), so the signal cannot race
  // with the coroutine.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  // The abandoned wait must not swallow the next item: the 5 is still there for a new receiver.
  EXPECT_TRUE(q->push(5));
  q->close();
  EXPECT_EQ(drain(q), std::vector<int>{5});
}

}  // namespace
