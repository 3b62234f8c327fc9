// The value conversions of the configuration readers.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ndd::config {

enum class IntFault { Empty, InvalidDigit, PosOverflow, NegOverflow };

// The converter's description of a fault, as shown in logs and default-value errors.
std::string_view describe(IntFault fault) noexcept;

// Whole-string decimal: one optional leading '+' (and '-' for signed types), then digits only.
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

bool is_valid_utf8(std::string_view bytes) noexcept;
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view s) noexcept;

}  // namespace ndd::config
