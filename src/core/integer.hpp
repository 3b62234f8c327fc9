// The one integer reader: a whole text of sign and digits, or a JSON integer number, taken only
// when it fits the target type. Every lenient decoder, configuration reader and message reader
// goes through these two.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace ndd::core {

enum class IntFault { Empty, InvalidDigit, PosOverflow, NegOverflow };

// The reader's description of a fault, as clients and logs see it: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
std::string_view describe(IntFault fault) noexcept;

// Whole-string decimal: one optional leading '+' (and '-' for signed types), then ASCII digits
// only, no white space. Left to right, the first fault decides: "99999999999x" overflows before
// it reaches the x.
template <std::integral T>
Result<T, IntFault> parse_int(std::string_view s) {
  if (s.empty()) return unexpected(IntFault::Empty);
  bool negative = false;
  if (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return unexpected(IntFault::InvalidDigit);
  }
  T value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return unexpected(IntFault::InvalidDigit);
    T digit = static_cast<T>(ch - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return unexpected(IntFault::NegOverflow);
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return unexpected(IntFault::PosOverflow);
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// The same, none on any fault.
template <std::integral T>
std::optional<T> parse_int_or_none(std::string_view s) {
  auto value = parse_int<T>(s);
  return value ? std::optional<T>(*value) : std::nullopt;
}

// The value of a JSON integer number (signed or unsigned) when it fits T; none for a number
// outside T's range, a float, and any other JSON value. Never cut, wrapped or rounded.
template <std::integral T>
std::optional<T> json_integer(const nlohmann::json& v);

extern template std::optional<std::int8_t> json_integer<std::int8_t>(const nlohmann::json&);
extern template std::optional<std::uint8_t> json_integer<std::uint8_t>(const nlohmann::json&);
extern template std::optional<std::int16_t> json_integer<std::int16_t>(const nlohmann::json&);
extern template std::optional<std::uint16_t> json_integer<std::uint16_t>(const nlohmann::json&);
extern template std::optional<std::int32_t> json_integer<std::int32_t>(const nlohmann::json&);
extern template std::optional<std::uint32_t> json_integer<std::uint32_t>(const nlohmann::json&);
extern template std::optional<std::int64_t> json_integer<std::int64_t>(const nlohmann::json&);
extern template std::optional<std::uint64_t> json_integer<std::uint64_t>(const nlohmann::json&);

// The lenient readers of a raw JSON value: a JSON integer that fits, or a JSON string of one
// optional sign and ASCII decimal digits (leading zeros allowed, nothing else) that fits; none for
// floats, other texts, overflow and every other JSON type.
std::optional<std::int64_t> json_value_as_i64(const nlohmann::json& value);
std::optional<std::int32_t> json_value_as_i32(const nlohmann::json& value);

}  // namespace ndd::core
