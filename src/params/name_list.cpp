/*
 * Translates names in a JSON filter into their positions in a caller-supplied list. A single
 * element is the basic unit; the list decoder repeats it, and the filter reader tries it on the
 * whole value before trying an array.
 */
#include "params/name_list.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace ndd::params {

namespace {

std::optional<std::size_t> ordinal(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The match is exact, so "VM" does not name "vm".
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> read_name_element(const nlohmann::json& element, std::span<const std::string_view> names) {
  if (element.is_string()) return ordinal(element.get_ref<const std::string&>(), names);
  // With the event categories, {"vm": null} gives 1; a second entry or a non-null value gives
  // nothing.
  if (element.is_object() && element.size() == 1 && element.begin().value().is_null()) {
    return ordinal(element.begin().key(), names);
  }
  return std::nullopt;
}

Decoded<std::vector<std::size_t>> decode_name_list(const nlohmann::json& elements,
                                                   std::span<const std::string_view> names) {
  std::vector<std::size_t> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    auto one = read_name_element(element, names);
    if (!one) return unexpected(std::string("unknown variant"));
    out.push_back(*one);
  }
  return out;
}

Decoded<std::vector<std::size_t>> read_name_filter(const nlohmann::json& value, std::span<const std::string_view> names) {
  if (auto one = read_name_element(value, names)) return std::vector<std::size_t>{*one};
  if (value.is_array()) {
    // The list's own failure is dropped here and the general text below returned. An empty array
    // succeeds with an empty list.
    if (auto many = decode_name_list(value, names)) return many;
  }
  return unexpected(std::string("data did not match any variant of untagged enum OneOrMany"));
}

}  // namespace ndd::params
