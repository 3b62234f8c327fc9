/*
 * One coroutine loop: it sleeps until an absolute deadline, awaits the pass, then moves the
 * deadline on.
 */
#include "background/schedule.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ndd::background {

namespace asio = boost::asio;

asio::awaitable<void> run_on_schedule(std::function<asio::awaitable<void>()> pass, std::chrono::milliseconds delay,
                                      std::chrono::milliseconds period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + delay;
  for (;;) {
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    co_await pass();
    // Added to the deadline, not to the current time, so the length of a pass does not shift the
    // schedule.
    next += period;
  }
}

}  // namespace ndd::background
