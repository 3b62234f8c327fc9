/*
 * Lenient readers for JSON whose shape is not guaranteed: a value of the wrong kind becomes
 * nothing, an empty text, 0 or the caller's fallback instead of an exception.
 */
#include "db/entities/node/inventory_json.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/integer.hpp"

namespace ndd::db::entities::node {

std::optional<std::string> json_id_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Tested before the signed case because is_number_integer is also true for unsigned values; one
  // above the int64 maximum would turn negative there and be lost.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return std::to_string(v);
  }
  return std::nullopt;
}

std::int64_t trailing_device_number(std::string_view name) {
  // Walks back over the digits: for "nda12" start goes from 5 to 3, leaving "12" to parse.
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size()) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data() + start, name.data() + name.size(), v);
  if (ec != std::errc{}) return 0;
  return v;
}

std::string json_text_or_empty(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t json_i64_or(const nlohmann::json& object, std::string_view key, std::int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  return core::json_integer<std::int64_t>(*it).value_or(fallback);
}

}  // namespace ndd::db::entities::node
