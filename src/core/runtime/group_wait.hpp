// The wait for a group of operations that were started together (a parallel group), from a strand.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ndd::core::runtime {

// Awaits `wait` (a parallel group's `async_wait(..., use_awaitable)`) from a fresh strand of the
// caller's executor and comes back to the caller. Asio's group still reads its list of operations
// and connects its cancellation after it has started them; when the caller's executor has several
// threads, the last operation may end on another thread in between and resume the caller there,
// which frees that list and takes the cancellation slot on to its next wait under the starting
// thread. From a strand, the group's completion waits until the start has returned. The
// operations themselves run where they were spawned.
template <class T>
boost::asio::awaitable<T> group_wait(boost::asio::awaitable<T> wait) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(wait),
                                           boost::asio::use_awaitable);
}

}  // namespace ndd::core::runtime
