// A coroutine that runs a pass on a fixed grid: the first after `delay`, then every `period`
// counted from the first. A pass that runs long is followed at once by the ones it missed; passes
// never overlap. Ends only by cancellation.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace ndd::core::runtime {

boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration delay,
                                          std::chrono::steady_clock::duration period,
                                          std::function<boost::asio::awaitable<void>()> pass);

}  // namespace ndd::core::runtime
