#include "core/integer.hpp"

#include <nlohmann/json.hpp>

namespace ndd::core {

std::string_view describe(IntFault fault) noexcept {
  switch (fault) {
    case IntFault::Empty: return "cannot parse integer from empty string";
    case IntFault::InvalidDigit: return "invalid digit found in string";
    case IntFault::PosOverflow: return "number too large to fit in target type";
    case IntFault::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid integer";
}

template <std::integral T>
std::optional<T> json_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  const auto s = v.get<std::int64_t>();
  if (s < 0) {
    if constexpr (std::is_signed_v<T>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
      return static_cast<T>(s);
    } else {
      return std::nullopt;
    }
  }
  if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(s);
}

template std::optional<std::int8_t> json_integer<std::int8_t>(const nlohmann::json&);
template std::optional<std::uint8_t> json_integer<std::uint8_t>(const nlohmann::json&);
template std::optional<std::int16_t> json_integer<std::int16_t>(const nlohmann::json&);
template std::optional<std::uint16_t> json_integer<std::uint16_t>(const nlohmann::json&);
template std::optional<std::int32_t> json_integer<std::int32_t>(const nlohmann::json&);
template std::optional<std::uint32_t> json_integer<std::uint32_t>(const nlohmann::json&);
template std::optional<std::int64_t> json_integer<std::int64_t>(const nlohmann::json&);
template std::optional<std::uint64_t> json_integer<std::uint64_t>(const nlohmann::json&);

std::optional<std::int64_t> json_value_as_i64(const nlohmann::json& value) {
  if (!value.is_string()) return json_integer<std::int64_t>(value);
  return parse_int_or_none<std::int64_t>(value.get_ref<const std::string&>());
}

std::optional<std::int32_t> json_value_as_i32(const nlohmann::json& value) {
  if (!value.is_string()) return json_integer<std::int32_t>(value);
  return parse_int_or_none<std::int32_t>(value.get_ref<const std::string&>());
}

}  // namespace ndd::core
