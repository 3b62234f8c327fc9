// How many threads run the service's event loop. Its own work per request is light: the
// database's and the broker's waits are on threads of their own (the blocking pools, one owner
// thread per broker connection), so a loop thread mostly hands work on. More loop threads than
// that work needs only add cross-thread wake-ups: with one loop thread per CPU on a 15-core host
// the request road answered 35-40 % fewer requests at 50 clients, and its p99 doubled, than
// with four.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ndd::config {

// The default: four threads, or one per CPU on a smaller host.
inline constexpr std::size_t kDefaultEventThreads = 4;
inline constexpr std::size_t kMaxEventThreads = 256;

// DISPATCHER_EVENT_THREADS read as a count from 1 to kMaxEventThreads; anything else (missing,
// empty, 0, not a number, too large) gives the default for `cpus` CPUs (at least one).
std::size_t event_threads_from(std::optional<std::string_view> value, unsigned cpus);

// The count for this process: the variable as the configuration sees it (the .env file
// included), the host's CPUs.
std::size_t event_threads();

}  // namespace ndd::config
