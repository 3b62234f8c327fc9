#include "config/event_threads.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "config/env.hpp"
#include "config/parse.hpp"

namespace ndd::config {

std::size_t event_threads_from(std::optional<std::string_view> value, unsigned cpus) {
  const std::size_t fallback = std::clamp<std::size_t>(cpus, 1, kDefaultEventThreads);
  if (!value) return fallback;
  const std::string_view text = trim(*value);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n == 0 || n > kMaxEventThreads) return fallback;
  return n;
}

std::size_t event_threads() {
  const auto raw = read_env("DISPATCHER_EVENT_THREADS");
  return event_threads_from(raw ? std::optional<std::string_view>(*raw) : std::nullopt,
                            std::thread::hardware_concurrency());
}

}  // namespace ndd::config
