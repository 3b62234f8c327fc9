// Runs one coroutine to its end on a fresh event loop and hands back its result; an exception
// that escapes the coroutine is rethrown in the calling test.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace nivaro_test {

namespace detail {
// The event loop and the spawn, compiled once (run.cpp): spawning on an io_context is costly to
// instantiate, so the template below only wraps the body in a coroutine that keeps its result.
void run_to_end(boost::asio::awaitable<void> body);

template <class T, class Out>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> body, Out& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out.emplace(true);
  } else {
    out.emplace(co_await std::move(body));
  }
}
}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> body) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  detail::run_to_end(detail::keep_result(std::move(body), out));
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The same for a callable that starts the coroutine (a lambda coroutine): the callable, and so
// everything the lambda captured, outlives the coroutine.
template <class F>
  requires std::invocable<F&>
auto run(F start) {
  return run(start());
}

}  // namespace nivaro_test
