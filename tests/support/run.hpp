// Runs one coroutine to its end on a fresh event loop and hands back its result; an exception
// that escapes the coroutine is rethrown in the calling test.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace nivaro_test {

template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(body);
          out.emplace(true);
        } else {
          out.emplace(co_await std::move(body));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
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
