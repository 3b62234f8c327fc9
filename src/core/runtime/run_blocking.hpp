// Awaiting blocking work: the caller's coroutine is suspended while a blocking-pool thread runs
// the function, and resumes on its own executor with the function's result.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/blocking_pool.hpp"

namespace ndd::core::runtime {

namespace detail {
// Runs `job` on the pool and completes only once it has returned: a cancelled caller keeps
// waiting for the running job, so references from the awaiting frame stay valid. The stop token
// handed to the job is requested when the caller's cancellation slot fires.
boost::asio::awaitable<void> run_on_pool(BlockingPool& pool,
                                         std::function<void(std::stop_token)> job);
}  // namespace detail

// Runs fn() (or fn(std::stop_token), to see the caller's cancellation) on the blocking pool
// and returns its result; an exception from fn is rethrown in the caller. The call completes
// only after fn has returned, even when the caller is cancelled meanwhile, so fn may use
// references into the awaiting coroutine.
template <class F>
  requires std::invocable<F&> || std::invocable<F&, std::stop_token>
auto run_blocking(BlockingPool& pool, F fn) {
  constexpr bool kTakesToken = std::invocable<F&, std::stop_token>;
  using R = std::conditional_t<kTakesToken, std::invoke_result<F&, std::stop_token>,
                               std::invoke_result<F&>>::type;
  return [](BlockingPool& pool, F fn) -> boost::asio::awaitable<R> {
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    co_await detail::run_on_pool(pool, [&](std::stop_token stop) {
      try {
        if constexpr (std::is_void_v<R>) {
          if constexpr (kTakesToken) fn(std::move(stop)); else fn();
          out.emplace(true);
        } else if constexpr (kTakesToken) {
          out.emplace(fn(std::move(stop)));
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }(pool, std::move(fn));
}

}  // namespace ndd::core::runtime
