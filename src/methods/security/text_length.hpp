// The length rule of the security methods' text parameters, counted in characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/types/text.hpp"

namespace ndd::methods::security {

// The validator's text for a text outside min..max characters; none when it fits.
inline std::optional<std::string> length_failure(std::string_view field, std::string_view text, std::size_t min,
                                                 std::size_t max) {
  const std::size_t n = core::types::char_count(text);
  if (n >= min && n <= max) return std::nullopt;
  return fmt::format("{}: Validation error: length [{{\"max\": Number({}), \"min\": Number({}), \"value\": String({})}}]",
                     field, max, min, nlohmann::json(std::string(text)).dump());
}

}  // namespace ndd::methods::security
