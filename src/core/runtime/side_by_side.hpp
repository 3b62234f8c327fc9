// One run of a coroutine per item, all at once, awaited together: the fan-out of a request to
// several nodes whose outcomes are read only once every node's question has ended.
#pragma once

#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/group_wait.hpp"

namespace ndd::core::runtime {

// Runs `each(item)` (an awaitable<void>) for every item on the caller's executor and returns once
// every run has ended, a cancelled one too, so that none still touches `items` afterwards. An
// exception of a run is rethrown after all have ended.
template <class Item, class Each>
boost::asio::awaitable<void> side_by_side(std::vector<Item>& items, Each each) {
  namespace asio = boost::asio;
  if (items.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Worker = decltype(asio::co_spawn(executor, each(items.front()), asio::deferred));
  std::vector<Worker> workers;
  workers.reserve(items.size());
  for (auto& item : items) workers.push_back(asio::co_spawn(executor, each(item), asio::deferred));
  auto [order, exceptions] = co_await group_wait(
      asio::experimental::make_parallel_group(std::move(workers))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  for (const auto& e : exceptions)
    if (e) std::rethrow_exception(e);
}

}  // namespace ndd::core::runtime
