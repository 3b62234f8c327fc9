#include "params/record.hpp"

namespace ndd::params {

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value_text(v), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string range_failure(std::string_view field, double min, std::int64_t value) {
  // The validator prints its parameters as JSON numbers in their debug form; a bound is a float.
  std::string bound = plain_decimal(min);
  if (bound.find('.') == std::string::npos) bound += ".0";
  return fmt::format("{}: Validation error: range [{{\"min\": Number({}), \"value\": Number({})}}]", field, bound,
                     value);
}

}  // namespace ndd::params
