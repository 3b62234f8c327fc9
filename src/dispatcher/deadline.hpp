// A request's one bound: its database calls and publishes are tried again, with growing pauses,
// while the database or broker is away and the request's deadline has not passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace ndd::dispatcher {

using Deadline = std::chrono::steady_clock::time_point;

// The pause before try `attempt` (1 for the first retry): 50 ms doubling up to 1 s.
std::chrono::milliseconds retry_pause(std::uint32_t attempt) noexcept;

// Waits `pause` on the calling coroutine's executor (cancellable like any timer wait).
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds pause);

// Runs make() (an awaitable database call whose error is a db::DbError) until it succeeds, fails
// otherwise than by the database being unavailable, or the next pause would end past `deadline`.
template <class MakeCall>
auto with_retries(Deadline deadline, MakeCall make)
    -> boost::asio::awaitable<typename std::invoke_result_t<MakeCall&>::value_type> {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto r = co_await make();
    if (r || !r.error().is_unavailable()) co_return r;
    const auto pause = retry_pause(attempt);
    if (std::chrono::steady_clock::now() + pause >= deadline) co_return r;
    co_await pause_for(pause);
  }
}

}  // namespace ndd::dispatcher
