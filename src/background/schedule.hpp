// The fixed schedule of the core's periodic background work (the timer, the capacity feeder).
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace ndd::background {

// Runs `pass` after `delay`, then every `period` counted from that first run; passes never
// overlap, and a pass that runs past the next ones' times is followed at once by each of them in
// turn until the schedule is met. Ends only with its task's cancellation.
boost::asio::awaitable<void> run_on_schedule(std::function<boost::asio::awaitable<void>()> pass,
                                             std::chrono::milliseconds delay, std::chrono::milliseconds period);

}  // namespace ndd::background
