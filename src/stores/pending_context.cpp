/*
 * Checks and reads the values of a pending context: whether a text is a decimal number, whether
 * stored text is one JSON object or array without repeated names, and whether a JSON number fits a
 * signed 64-bit integer.
 */
#include "stores/pending_context.hpp"

#include <cctype>
#include <set>

namespace ndd::stores::pending {

using nlohmann::json;

// Accepts "5.", ".5" and "-1.5e+3"; rejects "", ".", "1e" and " 1". No blanks are skipped, and the
// final position check refuses trailing characters.
bool is_decimal_text(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const auto start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  auto whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

bool is_decimal_text(const std::string& text) { return is_decimal_text(std::string_view(text)); }

namespace detail {

Result<json, ContextError> parse_context(const std::optional<std::string>& text) {
  if (!text) return unexpected(ContextError{"no pending context"});
  // The parser keeps the last of two equal names; the callback sees every name first.
  std::vector<std::set<std::string>> names;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (event == json::parse_event_t::key && !names.empty()) {
      // One set per open object, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
      if (!names.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  // The false turns exceptions off: malformed text gives a discarded value, tested next.
  json doc = json::parse(*text, watch, false);
  if (doc.is_discarded()) return unexpected(ContextError{"not one JSON value"});
  if (duplicate) return unexpected(ContextError{"an object names a member twice"});
  if (!doc.is_object() && !doc.is_array()) return unexpected(ContextError{"neither an object nor an array"});
  return doc;
}

// A number stored as floating point gives none, even 3.0. Unsigned values are checked first
// because one above 9223372036854775807 would not survive the cast.
std::optional<std::int64_t> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace detail
}  // namespace ndd::stores::pending
