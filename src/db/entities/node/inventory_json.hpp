// Readers of the node-side agent's inventory JSON shared by the hardware inventory writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ndd::db::entities::node {

// A JSON text as it stands, or the decimal digits of a non-negative JSON integer; nothing for
// every other value (negative or fractional numbers, booleans, null, arrays, objects).
std::optional<std::string> json_id_text(const nlohmann::json& value);

// The number at the end of a device name ("nda12" -> 12, "nvd007" -> 7); 0 without trailing
// digits or when they do not fit a signed 64-bit integer.
std::int64_t trailing_device_number(std::string_view name);

// The member `key` of `object` when it is a JSON text; otherwise the empty text.
std::string json_text_or_empty(const nlohmann::json& object, std::string_view key);

// The member `key` of `object` when it is a JSON integer that fits int64 (negative ones
// included); `fallback` when it is missing, not a number, fractional or too large.
std::int64_t json_i64_or(const nlohmann::json& object, std::string_view key, std::int64_t fallback);

}  // namespace ndd::db::entities::node
