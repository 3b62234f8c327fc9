// Lenient decoders for chosen members of client parameter records: a number may come as a
// string, a boolean may stand for 1 and 0, a text may come as a number. Each gets one member's
// JSON value and returns the field's value or the failure text the client will see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace ndd::params {

template <class T>
using Decoded = Result<T, std::string>;

// null -> none; integer number in 32-bit signed range; string trimmed (none when empty) and read as an
// integer. Other numbers: "expected i32-compatible number"; others: "expected number or string".
Decoded<std::optional<std::int32_t>> deserialize_opt_i32_from_number_or_string(const nlohmann::json& v);

// null -> none; any number; string trimmed (none when empty) and read as a decimal
// ("invalid float literal"). Others: "expected number or string".
Decoded<std::optional<double>> deserialize_opt_f64_from_number_or_string(const nlohmann::json& v);

// As the 32-bit decoder above, and true/false give 1/0. Others: "expected bool, number or string".
Decoded<std::optional<std::int32_t>> deserialize_i32_lenient(const nlohmann::json& v);

// Integer number in 32-bit signed range, or a string read as an integer without trimming.
Decoded<std::int32_t> deserialize_i32_from_int_or_string(const nlohmann::json& v);

// A string unchanged, or a number's decimal text (shortest round-trip form, never an exponent).
Decoded<std::string> deserialize_string_from_string_or_number(const nlohmann::json& v);

// The integer-text reading the decoders share: optional sign, ASCII digits, 32-bit signed range, with the
// failure texts "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
Decoded<std::int32_t> parse_int32_text(std::string_view text);

// The decimal reading: sign, digits with optional point and fraction, optional exponent, or
// inf / infinity / nan in any case. Failure: "invalid float literal".
Decoded<double> parse_double_text(std::string_view text);

// How the JSON reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_value_text(const nlohmann::json& v);

// Shortest decimal text that reads back to the same double, without an exponent
// (2.0 -> "2", 1e21 -> "1000000000000000000000"). Only for finite values.
std::string plain_decimal(double value);

}  // namespace ndd::params
