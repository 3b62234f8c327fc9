/*
 * Sleeps on one timer until absolute due times and awaits each pass before the next wait; a
 * cancelled wait throws, which leaves the endless loop.
 */
#include "core/runtime/periodic.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ndd::core::runtime {

boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration delay,
                                          std::chrono::steady_clock::duration period,
                                          std::function<boost::asio::awaitable<void>()> pass) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + delay;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await pass();
    // Counts from the due time, not from now: delay 10 s and period 60 s give 10, 70, 130, however
    // long a pass takes.
    next += period;
  }
}

}  // namespace ndd::core::runtime
