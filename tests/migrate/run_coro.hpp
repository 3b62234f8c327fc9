// Runs one coroutine to its end on a fresh event loop.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace nivaro_test {

// T may be void. The wrapper captures locals by reference, which holds because io.run() returns
// only once the coroutine has ended.
template <class T>
T run_coro(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  // An optional cannot hold void, so a bool takes its place there.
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
  // Rethrow first: after an exception out is still empty and must not be dereferenced.
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace nivaro_test
