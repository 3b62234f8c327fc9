#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/integer.hpp"
#include "params/lenient.hpp"

namespace {

using nlohmann::json;
using namespace ndd::params;

// A case: the member as JSON text, and either the value or the failure text.
template <class T>
struct Case {
  const char* json_text;
  std::optional<T> value;  // set when the decoder must succeed
  const char* error;       // set when it must fail
};

template <class T, class Decoder>
void run(Decoder decode, std::initializer_list<Case<T>> cases) {
  for (const Case<T>& c : cases) {
    const json v = json::parse(c.json_text);
    const auto r = decode(v);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.json_text;
      EXPECT_EQ(r.error(), c.error) << c.json_text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.json_text << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.json_text;
    }
  }
}

using OptI32 = std::optional<std::int32_t>;
using OptF64 = std::optional<double>;

constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kEmpty = "cannot parse integer from empty string";

TEST(LenientDecoders, OptI32FromNumberOrString) {
  run<OptI32>(deserialize_opt_i32_from_number_or_string, {
      {"7", OptI32(7), nullptr},
      {"-2147483648", OptI32(-2147483647 - 1), nullptr},
      {"\"7\"", OptI32(7), nullptr},
      {"\"+7\"", OptI32(7), nullptr},
      {"\"  7 \\t\\n\"", OptI32(7), nullptr},
      {"\"\\u00a07\\u3000\"", OptI32(7), nullptr},  // Unicode white space is trimmed too
      {"\"\"", OptI32(), nullptr},
      {"\"   \"", OptI32(), nullptr},
      {"null", OptI32(), nullptr},
      {"\"7.0\"", std::nullopt, kInvalidDigit},
      {"\"7a\"", std::nullopt, kInvalidDigit},
      {"\"0x7\"", std::nullopt, kInvalidDigit},
      {"\"-\"", std::nullopt, kInvalidDigit},
      {"\"7 7\"", std::nullopt, kInvalidDigit},
      {"7.0", std::nullopt, "expected i32-compatible number"},
      {"7e0", std::nullopt, "expected i32-compatible number"},
      {"2147483648", std::nullopt, "expected i32-compatible number"},
      {"-2147483649", std::nullopt, "expected i32-compatible number"},
      {"\"2147483648\"", std::nullopt, kTooLarge},
      {"\"-2147483649\"", std::nullopt, kTooSmall},
      {"\"99999999999x\"", std::nullopt, kTooLarge},  // the first fault from the left decides
      {"true", std::nullopt, "expected number or string"},
      {"[1]", std::nullopt, "expected number or string"},
      {"{}", std::nullopt, "expected number or string"},
  });
}

TEST(LenientDecoders, OptF64FromNumberOrString) {
  constexpr const char* kBad = "invalid float literal";
  run<OptF64>(deserialize_opt_f64_from_number_or_string, {
      {"1.5", OptF64(1.5), nullptr},
      {"\"1.5\"", OptF64(1.5), nullptr},
      {"\" 1.5 \"", OptF64(1.5), nullptr},
      {"\"15e-1\"", OptF64(1.5), nullptr},
      {"\"+.5\"", OptF64(0.5), nullptr},
      {"\"5.\"", OptF64(5.0), nullptr},
      {"\"1E3\"", OptF64(1000.0), nullptr},
      {"2", OptF64(2.0), nullptr},
      {"\"2\"", OptF64(2.0), nullptr},
      {"9007199254740993", OptF64(9007199254740992.0), nullptr},  // nearest double
      {"\"Infinity\"", OptF64(std::numeric_limits<double>::infinity()), nullptr},
      {"\"-inf\"", OptF64(-std::numeric_limits<double>::infinity()), nullptr},
      {"\"1e400\"", OptF64(std::numeric_limits<double>::infinity()), nullptr},
      {"\"\"", OptF64(), nullptr},
      {"null", OptF64(), nullptr},
      {"\"1,5\"", std::nullopt, kBad},
      {"\"0x1p3\"", std::nullopt, kBad},
      {"\"1e\"", std::nullopt, kBad},
      {"\".\"", std::nullopt, kBad},
      {"\"nan(1)\"", std::nullopt, kBad},
      {"\"infin\"", std::nullopt, kBad},
      {"[1.5]", std::nullopt, "expected number or string"},
      {"false", std::nullopt, "expected number or string"},
  });
  const auto nan = deserialize_opt_f64_from_number_or_string(json("NaN"));
  ASSERT_TRUE(nan.has_value() && nan->has_value());
  EXPECT_TRUE(std::isnan(**nan));
}

TEST(LenientDecoders, I32Lenient) {
  run<OptI32>(deserialize_i32_lenient, {
      {"true", OptI32(1), nullptr},
      {"false", OptI32(0), nullptr},
      {"\"1\"", OptI32(1), nullptr},
      {"\" 1 \"", OptI32(1), nullptr},
      {"\"\"", OptI32(), nullptr},
      {"5", OptI32(5), nullptr},
      {"null", OptI32(), nullptr},
      {"5.5", std::nullopt, "expected i32-compatible number"},
      {"\"true\"", std::nullopt, kInvalidDigit},
      {"{}", std::nullopt, "expected bool, number or string"},
      {"[]", std::nullopt, "expected bool, number or string"},
  });
}

TEST(LenientDecoders, I32FromIntOrString) {
  constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
  run<std::int32_t>(deserialize_i32_from_int_or_string, {
      {"7", 7, nullptr},
      {"\"7\"", 7, nullptr},
      {"\"-7\"", -7, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"\"\"", std::nullopt, kEmpty},
      {"\" 5\"", std::nullopt, kInvalidDigit},  // no trimming here
      {"\"2147483648\"", std::nullopt, kTooLarge},
      {"-2147483649", std::nullopt, kOutOfRange},
      {"18446744073709551615", std::nullopt, kOutOfRange},
      {"null", std::nullopt, "invalid type: null, expected an integer or a numeric string"},
      {"7.5", std::nullopt, "invalid type: floating point `7.5`, expected an integer or a numeric string"},
      {"7.0", std::nullopt, "invalid type: floating point `7.0`, expected an integer or a numeric string"},
      {"1e21", std::nullopt,
       "invalid type: floating point `1000000000000000000000.0`, expected an integer or a numeric string"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected an integer or a numeric string"},
      {"[7]", std::nullopt, "invalid type: sequence, expected an integer or a numeric string"},
      {"{\"a\":7}", std::nullopt, "invalid type: map, expected an integer or a numeric string"},
  });
}

TEST(LenientDecoders, StringFromStringOrNumber) {
  run<std::string>(deserialize_string_from_string_or_number, {
      {"\"abc\"", std::string("abc"), nullptr},
      {"\" 12 \"", std::string(" 12 "), nullptr},
      {"12", std::string("12"), nullptr},
      {"-3", std::string("-3"), nullptr},
      {"18446744073709551615", std::string("18446744073709551615"), nullptr},
      {"0.5", std::string("0.5"), nullptr},
      {"2.5", std::string("2.5"), nullptr},
      {"2.0", std::string("2"), nullptr},
      {"-0.0", std::string("-0"), nullptr},
      {"1e21", std::string("1000000000000000000000"), nullptr},
      {"1.5e-7", std::string("0.00000015"), nullptr},
      {"0.1", std::string("0.1"), nullptr},
      {"123456.789", std::string("123456.789"), nullptr},
      {"5e-324", std::string("0.") + std::string(323, '0') + "5", nullptr},
      {"true", std::nullopt, "invalid type: boolean `true`, expected a string or a number"},
      {"false", std::nullopt, "invalid type: boolean `false`, expected a string or a number"},
      {"null", std::nullopt, "invalid type: null, expected a string or a number"},
      {"[]", std::nullopt, "invalid type: sequence, expected a string or a number"},
      {"{}", std::nullopt, "invalid type: map, expected a string or a number"},
  });
}

// The raw-value readers: one JSON value, what the 64-bit and the 32-bit reader make of it.
TEST(JsonValueReaders, ReadIntegersAndDecimalTextsWithinBounds) {
  using ndd::core::json_value_as_i32;
  using ndd::core::json_value_as_i64;
  using I64 = std::optional<std::int64_t>;
  using I32 = std::optional<std::int32_t>;
  constexpr auto none = std::nullopt;
  const struct {
    const char* json_text;
    I64 as_i64;
    I32 as_i32;
  } cases[] = {
      {"42", 42, 42},
      {"-42", -42, -42},
      {"0", 0, 0},
      {R"("+17")", 17, 17},
      {R"("+8192")", 8192, 8192},
      {R"("0003")", 3, 3},
      {R"("-0")", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648LL, none},
      {"-2147483648", -2147483648LL, INT32_MIN},
      {"-2147483649", -2147483649LL, none},
      {R"("2147483648")", 2147483648LL, none},
      {R"("-2147483648")", -2147483648LL, INT32_MIN},
      {"9223372036854775807", INT64_MAX, none},
      {"9223372036854775808", none, none},
      {R"("-9223372036854775808")", INT64_MIN, none},
      {R"("9223372036854775808")", none, none},
      {"1.5", none, none},
      {"5.0", none, none},
      {"1e3", none, none},
      {R"("5.0")", none, none},
      {R"("")", none, none},
      {R"("+")", none, none},
      {R"("-")", none, none},
      {R"("+-1")", none, none},
      {R"(" 1")", none, none},
      {R"("5 ")", none, none},
      {R"("1x")", none, none},
      {"null", none, none},
      {"true", none, none},
      {"[]", none, none},
      {"[1]", none, none},
      {"{}", none, none},
  };
  for (const auto& c : cases) {
    const json v = json::parse(c.json_text);
    EXPECT_EQ(json_value_as_i64(v), c.as_i64) << c.json_text;
    EXPECT_EQ(json_value_as_i32(v), c.as_i32) << c.json_text;
  }
}

}  // namespace
