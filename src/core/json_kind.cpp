/*
 * Switches on the stored type of a JSON value and adds the value itself for booleans, numbers and
 * strings, but only the kind for null and containers.
 */
#include "core/json_kind.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ndd::core {

std::string json_value_kind(const nlohmann::json& v) {
  using json = nlohmann::json;
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Needs the unsigned read: values from 2^63 up do not fit std::int64_t.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // dump() writes 1.0 as 1.0, where fmt's {} would give 1 and look like an integer.
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // Invalid UTF-8 becomes U+FFFD here; dump's default handler would throw.
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace ndd::core
