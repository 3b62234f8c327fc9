// The security log's queue alone: its bound and refusals, the end after what is queued, and the
// consumer's wake-ups and cancellation across threads.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "security_log/bounded_queue.hpp"

namespace {

namespace asio = boost::asio;
using Queue = ndd::security_log::detail::BoundedQueue<std::string>;
using Push = Queue::Push;

// What the consumer gets until the end (or `limit` items).
std::vector<std::string> drain(Queue& q, std::size_t limit = SIZE_MAX) {
  // Each call has its own context, so a queue can be drained several times in a row. The items
  // live in the queue, not in the context.
  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // The limit is checked before the pop, so no item beyond it is taken out and lost.
        while (out.size() < limit) {
          auto item = co_await q.pop();
          if (!item) break;
          out.push_back(std::move(*item));
        }
        co_return out;
      },
      asio::use_future);
  // Returns when the coroutine has ended, so get() does not block; it rethrows whatever the
  // coroutine threw.
  ioc.run();
  return got.get();
}

TEST(BoundedQueue, RefusesPastItsBoundAndAfterClose) {
  struct Case {
    std::size_t capacity;
    std::size_t holds;
  };
  // A capacity of 0 still holds one item; otherwise no push could ever succeed.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.capacity);
    Queue q(c.capacity);
    for (std::size_t i = 0; i < c.holds; ++i) EXPECT_EQ(q.push(std::to_string(i)), Push::Queued);
    EXPECT_EQ(q.push("over"), Push::Full);
    EXPECT_EQ(q.size(), c.holds);
    q.close();
    EXPECT_TRUE(q.closed());
    // The queue is full as well as closed here, and Closed is the answer that wins.
    EXPECT_EQ(q.push("late"), Push::Closed);
    // A full queue still ends: what it held comes first, then the end, and the end again.
    EXPECT_EQ(drain(q).size(), c.holds);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(drain(q), std::vector<std::string>{});
  }
}

TEST(BoundedQueue, FreedRoomTakesPushesAgain) {
  Queue q(2);
  EXPECT_EQ(q.push("a"), Push::Queued);
  EXPECT_EQ(q.push("b"), Push::Queued);
  EXPECT_EQ(q.push("c"), Push::Full);
  // Taking "a" frees one place, which the next push of "c" fills. The refused "c" was not kept, so
  // it appears once, after "b".
  EXPECT_EQ(drain(q, 1), std::vector<std::string>{"a"});
  EXPECT_EQ(q.push("c"), Push::Queued);
  q.close();
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "c"}));
}

TEST(BoundedQueue, WaitingConsumerGetsPushesAndTheEndFromOtherThreads) {
  constexpr int kProducers = 4, kEach = 500;
  // Room for all 4 * 500 = 2000 items, so no push is refused even if the consumer gets no time
  // until the end.
  Queue q(kProducers * kEach);
  std::vector<std::string> got;
  std::thread consumer([&] { got = drain(q); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(q.push(fmt::format("{}:{}", p, i)), Push::Queued);
    });
  for (auto& t : producers) t.join();
  // Closed only after the producers are joined, since a push after this would be refused. The
  // close is also what ends the consumer's loop, so it has to come before the join below.
  q.close();
  consumer.join();
  ASSERT_EQ(got.size(), std::size_t{kProducers * kEach});
  std::vector<int> next(kProducers, 0);  // each producer's items come in its order
  for (const auto& item : got) {
    // Reads a single digit, which is enough while there are at most ten producers.
    const int p = item[0] - '0';
    // next[p] is the number due from producer p: after "2:0" only "2:1" is accepted, while other
    // producers' items may come in between.
    EXPECT_EQ(item, fmt::format("{}:{}", p, next[p]++));
  }
}

TEST(BoundedQueue, CancelledWaitEndsWithOperationAbortedAndLosesNothing) {
  Queue q(4);
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(ioc, q.pop(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<std::string>) {
                   failure = e;
                   finished = true;
                 }));
  // poll() runs what is ready and returns, where run() would block on the empty queue.
  ioc.poll();  // the consumer waits
  EXPECT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  // Lets the cancelled coroutine finish and call the handler that stores the exception.
  ioc.run();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The abandoned wait must not swallow a later item: what is pushed now has to reach the next
  // consumer.
  EXPECT_EQ(q.push("kept"), Push::Queued);
  q.close();
  EXPECT_EQ(drain(q), std::vector<std::string>{"kept"});
}

}  // namespace
