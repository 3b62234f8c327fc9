/*
 * Turns loosely typed JSON values into numbers or text, and numbers back into plain decimal text.
 * The public decoders branch on the JSON type and share two 32-bit helpers, one for numbers and
 * one for strings, so their ranges and failure texts agree. Text floats pass a grammar check
 * before the C library converts them. plain_decimal does the reverse and also serves the failure
 * messages, where a float must stay distinguishable from an integer.
 */
#include "params/lenient.hpp"

#include <cmath>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/integer.hpp"
#include "core/types/text.hpp"

namespace ndd::params {

namespace {

using nlohmann::json;

std::string float_for_message(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string text = plain_decimal(d);
  // A float is always shown with a decimal point, so 7.0 reads "7.0", not "7".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// What a value was, in the words of the JSON reader's type-mismatch text.
std::string unexpected_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_for_message(v.get<double>()));
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // Dumping the value again adds the quotes and escapes, so a quote inside the client's string
    // cannot blur where it ends.
    case json::value_t::string: return fmt::format("string {}", json(v).dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Reached for the library's binary and discarded values, which have no case above.
    default: return "unexpected value";
  }
}

std::string type_mismatch(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_kind(v), expected);
}

// Steps shared by the optional 32-bit decoders for numbers and strings.
Decoded<std::optional<std::int32_t>> optional_int32_from_number(const json& v) {
  // The library counts unsigned values as integers too, so this covers both kinds. A float such as
  // 7.0 is refused though it is whole, and an out-of-range integer falls through to the same text.
  if (v.is_number_integer()) {
    if (auto i = core::json_integer<std::int32_t>(v)) return std::optional<std::int32_t>(*i);
  }
  return unexpected(std::string("expected i32-compatible number"));
}

Decoded<std::optional<std::int32_t>> optional_int32_from_string(const json& v) {
  const auto text = core::types::trim_unicode_white_space(v.get_ref<const std::string&>());
  // Text of nothing but white space counts as not given, rather than as a failed number.
  if (text.empty()) return std::optional<std::int32_t>();
  auto parsed = parse_int32_text(text);
  if (!parsed) return unexpected(parsed.error());
  return std::optional<std::int32_t>(*parsed);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The second argument must already be in lower case, since only the first is folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Only the decimal grammar; strtod alone would also take hex floats and "nan(...)".
bool is_decimal_literal(std::string_view s) {
  // One sign at most is dropped, so "+-1" fails further down, while "-inf" passes.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity") ||
      equals_ignoring_ascii_case(s, "nan"))
    return true;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and the empty string
  // do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as the "x" in "1.5x", makes the whole text invalid.
  return i == s.size();
}

// Plain strtod follows the process locale, where the decimal point may be a comma. The locale
// object is created once, on first use, and kept for the life of the process.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string unexpected_value_text(const json& v) { return unexpected_kind(v); }

Decoded<std::int32_t> parse_int32_text(std::string_view text) {
  auto parsed = core::parse_int<std::int32_t>(text);
  if (!parsed) return unexpected(std::string(core::describe(parsed.error())));
  return *parsed;
}

Decoded<double> parse_double_text(std::string_view text) {
  if (!is_decimal_literal(text)) return unexpected(std::string("invalid float literal"));
  // A string_view need not end in a null character, which strtod_l relies on to stop.
  const std::string owned(text);
  // Overflow gives infinity and underflow zero, as the literal's nearest double.
  return strtod_l(owned.c_str(), nullptr, c_locale());
}

// Takes the shortest scientific form apart into sign, digits and exponent, then places the point
// by hand. Negative zero keeps its sign and gives "-0".
std::string plain_decimal(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // A finite value always has an exponent in this format; infinity and NaN have none, which is why
  // they must be kept out by the caller.
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus, so "+03" would otherwise leave the exponent at
  // 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (digits == "0") {
    out += "0";
  } else if (exponent >= n - 1) {
    // The point falls at or after the last digit: 1500 is "1.5e+03", digits "15", exponent 3, so 3
    // - 1 = 2 zeros follow.
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent < 0) {
    // For 0.0025, "2.5e-03" gives digits "25" and exponent -3, so two zeros come between the point
    // and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // The point falls inside the digits: 12.5 is "1.25e+01", digits "125", exponent 1, so two
    // digits stand before it.
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

Decoded<std::optional<std::int32_t>> deserialize_opt_i32_from_number_or_string(const json& v) {
  if (v.is_null()) return std::optional<std::int32_t>();
  if (v.is_number()) return optional_int32_from_number(v);
  if (v.is_string()) return optional_int32_from_string(v);
  return unexpected(std::string("expected number or string"));
}

Decoded<std::optional<double>> deserialize_opt_f64_from_number_or_string(const json& v) {
  if (v.is_null()) return std::optional<double>();
  // Tested before the signed case, which is also true for unsigned values and would read those
  // above the signed 64-bit maximum as negative. Integers beyond 2^53 may be rounded.
  if (v.is_number_unsigned()) return std::optional<double>(static_cast<double>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return std::optional<double>(static_cast<double>(v.get<std::int64_t>()));
  if (v.is_number_float()) return std::optional<double>(v.get<double>());
  if (v.is_string()) {
    const auto text = core::types::trim_unicode_white_space(v.get_ref<const std::string&>());
    if (text.empty()) return std::optional<double>();
    auto parsed = parse_double_text(text);
    if (!parsed) return unexpected(parsed.error());
    return std::optional<double>(*parsed);
  }
  return unexpected(std::string("expected number or string"));
}

Decoded<std::optional<std::int32_t>> deserialize_i32_lenient(const json& v) {
  if (v.is_null()) return std::optional<std::int32_t>();
  // Has to be handled by itself, because the library does not count booleans as numbers.
  if (v.is_boolean()) return std::optional<std::int32_t>(v.get<bool>() ? 1 : 0);
  if (v.is_number()) return optional_int32_from_number(v);
  if (v.is_string()) return optional_int32_from_string(v);
  return unexpected(std::string("expected bool, number or string"));
}

// Stricter than the optional decoders: null is a type mismatch, and " 5" or an empty string fails
// instead of being trimmed or read as none.
Decoded<std::int32_t> deserialize_i32_from_int_or_string(const json& v) {
  if (v.is_number_integer()) {
    if (auto i = core::json_integer<std::int32_t>(v)) return *i;
    return unexpected(std::string("out of range integral type conversion attempted"));
  }
  if (v.is_string()) return parse_int32_text(v.get_ref<const std::string&>());
  return unexpected(type_mismatch(v, "an integer or a numeric string"));
}

Decoded<std::string> deserialize_string_from_string_or_number(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("{}", v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // JSON text never holds NaN or infinity; a value built in code might.
    if (!std::isfinite(d)) return float_for_message(d);
    // A whole float loses its point here, so 2.0 becomes "2", unlike in the failure messages.
    return plain_decimal(d);
  }
  return unexpected(type_mismatch(v, "a string or a number"));
}

}  // namespace ndd::params
