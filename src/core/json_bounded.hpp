// Text from outside the process (an agent's reply, a peer's or a server's answer, a stored copy
// of either) read as one JSON value with a bound on its nesting. Copying, comparing and writing a
// document recurse once per level, so a deeper one is refused before any of that can happen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace ndd::core {

inline constexpr std::size_t kMaxJsonDepth = 128;

// The text as one JSON value, or why it is none: the reader's own text, or "recursion limit
// exceeded: nesting deeper than <max_depth> levels".
Result<nlohmann::json, std::string> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The refusal's text, for a reader with checks of its own beside the bound.
std::string json_too_deep_text(std::size_t max_depth = kMaxJsonDepth);

}  // namespace ndd::core
