/*
 * Parses the whole text in one pass while a parser callback watches the nesting, and hands back
 * both a parse error and excess depth as an error text instead of an exception.
 */
#include "core/json_bounded.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ndd::core {

Result<nlohmann::json, std::string> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  using json = nlohmann::json;
  // A container past the limit is dropped as it opens, so the document built stays shallow.
  bool too_deep = false;
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    // The outermost container opens at depth 0: with max_depth 2, [[1]] passes and the third
    // bracket of [[[1]]] is refused. Scalars are not checked.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), limit);
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  // Dropping a container raises no exception, so without this check a document with parts missing
  // would be returned as a success.
  if (too_deep) return unexpected(json_too_deep_text(max_depth));
  return value;
}

std::string json_too_deep_text(std::size_t max_depth) {
  return fmt::format("recursion limit exceeded: nesting deeper than {} levels", max_depth);
}

}  // namespace ndd::core
