// A 128-bit UUID value; written as 36-character lower-case hyphenated text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ndd::core::types {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hex digits, the 8-4-4-4-12 hyphenated form, that form inside braces, or the
  // "urn:uuid:" form; hex digits of either case. Anything else gives nothing.
  static std::optional<Uuid> parse(std::string_view text) noexcept;
  // Lower-case hyphenated form.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace ndd::core::types
