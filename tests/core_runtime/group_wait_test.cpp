#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/side_by_side.hpp"

namespace {

namespace asio = boost::asio;

// Keeps the calling thread, and the threads it starts, on the processor it runs on now.
struct OneProcessor {
  cpu_set_t before;
  OneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  ~OneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof before, &before); }
};

// A fan-out awaited by a coroutine on a loop of two threads, with no strand of its own (as the
// start-up runs): each run is taken by the other thread as soon as it is started, and the last
// one to end resumes the caller there, while the thread that started them is still in the start.
// The caller must not go on (and free what the start reads) before the start has returned.
TEST(GroupWait, AFanOutOnALoopOfSeveralThreadsResumesItsCallerOnlyOnceItHasStarted) {
  OneProcessor pinned;
  for (int round = 0; round < 500; ++round) {
    std::vector<int> items(1 + round % 4, 0);
    std::atomic<int> ended{0};
    bool done = false;
    {
      asio::io_context loop(2);
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            co_await ndd::core::runtime::side_by_side(items, [&](int& item) -> asio::awaitable<void> {
              item = 1;
              ++ended;
              co_return;
            });
            done = true;
          },
          asio::detached);
      std::thread other([&] { loop.run(); });
      loop.run();
      other.join();
    }
    ASSERT_TRUE(done) << "round " << round;
    ASSERT_EQ(ended.load(), static_cast<int>(items.size())) << "round " << round;
    for (int item : items) ASSERT_EQ(item, 1) << "round " << round;
  }
}

}  // namespace
