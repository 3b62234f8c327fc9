// A request's one bound: its database calls and publishes are tried again, with growing pauses,
// while the database or broker is away and the request's deadline has not passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace ndd::completion {

using Deadline = std::chrono::steady_clock::time_point;

// The pause before try `attempt` (1 for the first retry): 50 ms doubling up to 1 s.
std::chrono::milliseconds retry_pause(std::uint32_t attempt) noexcept;

// Waits `pause` on the calling coroutine's executor (cancellable like any timer wait).
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds pause);

// Runs make() (an awaitable call giving a Result) until it succeeds, fails with an error that
// retryable(error) does not accept, or the next pause would end past `deadline`; the last result.
template <class MakeCall, class Retryable>
auto with_retries(Deadline deadline, MakeCall make, Retryable retryable)
    -> boost::asio::awaitable<typename std::invoke_result_t<MakeCall&>::value_type> {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto r = co_await make();
    if (r || !retryable(r.error())) co_return r;
    const auto pause = retry_pause(attempt);
    if (std::chrono::steady_clock::now() + pause >= deadline) co_return r;
    co_await pause_for(pause);
  }
}

// The same for a database call (its error a db::DbError): tried again while the database is
// unavailable.
template <class MakeCall>
auto with_retries(Deadline deadline, MakeCall make)
    -> boost::asio::awaitable<typename std::invoke_result_t<MakeCall&>::value_type> {
  return with_retries(deadline, std::move(make), [](const auto& error) { return error.is_unavailable(); });
}

}  // namespace ndd::completion
