// The length rule of the security methods' text parameters, counted in characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ndd::methods::security {

// Characters of UTF-8 text (continuation bytes are not counted).
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The validator's text for a text outside min..max characters; none when it fits.
inline std::optional<std::string> length_failure(std::string_view field, std::string_view text, std::size_t min,
                                                 std::size_t max) {
  const std::size_t n = char_count(text);
  if (n >= min && n <= max) return std::nullopt;
  return fmt::format("{}: Validation error: length [{{\"max\": Number({}), \"min\": Number({}), \"value\": String({})}}]",
                     field, max, min, nlohmann::json(std::string(text)).dump());
}

}  // namespace ndd::methods::security
