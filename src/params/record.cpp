/*
 * Builds the failure texts that record decoding and the validate methods return, kept in one place
 * so that their wording stays the same for every record.
 */
#include "params/record.hpp"

namespace ndd::params {

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value_text(v), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

namespace {
// The validator prints its parameters as JSON numbers in their debug form; a bound is a float.
std::string bound_text(double bound) {
  // A whole bound gets ".0" while the checked value stays an integer: 6 against 0 to 5 shows 5.0,
  // 0.0 and 6.
  std::string text = plain_decimal(bound);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::string range_failure(std::string_view field, double min, std::int64_t value) {
  return fmt::format("{}: Validation error: range [{{\"min\": Number({}), \"value\": Number({})}}]", field,
                     bound_text(min), value);
}

std::string range_failure(std::string_view field, double min, double max, std::int64_t value) {
  // The text names max before min, the reverse of the parameters; doubled braces print as single
  // ones.
  return fmt::format("{}: Validation error: range [{{\"max\": Number({}), \"min\": Number({}), \"value\": Number({})}}]",
                     field, bound_text(max), bound_text(min), value);
}

}  // namespace ndd::params
