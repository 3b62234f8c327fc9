// Filters that name members of a fixed list (event categories, severities): one name, or an
// array of names, each a string or a one-entry object {"<name>": null}.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "params/lenient.hpp"

namespace ndd::params {

// The names in declared order; a member's position is its ordinal.
inline constexpr std::string_view kEventCategoryNames[] = {"auth", "vm", "config", "role", "system", "integrity"};
inline constexpr std::string_view kEventSeverityNames[] = {"emergency", "alert",  "critical", "error",
                                                           "warning",   "notice", "info"};

// The ordinal one element names: a string equal to a name, or an object with exactly one entry
// whose key is a name and whose value is null. Anything else names nothing.
std::optional<std::size_t> read_name_element(const nlohmann::json& element, std::span<const std::string_view> names);

// The ordinals of an array's elements in order, repeats kept; fails at the first element that
// names nothing (no partial list).
Decoded<std::vector<std::size_t>> decode_name_list(const nlohmann::json& elements,
                                                   std::span<const std::string_view> names);

// A filter value: one element first, else an array; otherwise "data did not match any variant of
// untagged enum OneOrMany" (the element's own failure is not reported).
Decoded<std::vector<std::size_t>> read_name_filter(const nlohmann::json& value, std::span<const std::string_view> names);

}  // namespace ndd::params
