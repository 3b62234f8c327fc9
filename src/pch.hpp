// Precompiled for every translation unit of the dispatcher libraries: the standard headers, fmt,
// JSON and the Asio coroutine machinery that nearly every file includes.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Resolving == on JSON values is slow (json converts implicitly to nearly any type) and many
// records compare JSON members; resolved once here, so that every file reuses what it made.
namespace nivaro_pch {
inline bool json_equal(const nlohmann::json& a, const nlohmann::json& b, const std::optional<nlohmann::json>& c,
                       const std::optional<nlohmann::json>& d) {
  return a == b && c == d;
}
}  // namespace nivaro_pch
