/*
 * Computes the growing pause between retries and waits it out on a timer.
 */
#include "completion/deadline.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ndd::completion {

std::chrono::milliseconds retry_pause(std::uint32_t attempt) noexcept {
  // Tries 1, 2 and 5 give 50, 100 and 800 ms; try 6 gives 1600, cut to 1000. Capping the shift at
  // 5 keeps it valid for any attempt number.
  const auto shift = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 5);
  return std::min(std::chrono::milliseconds(50) * (1u << shift), std::chrono::milliseconds(1000));
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(pause);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace ndd::completion
