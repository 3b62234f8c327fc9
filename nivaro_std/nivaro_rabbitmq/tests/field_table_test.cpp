// The wire form of field tables, read and written without a broker.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "nivaro_rabbitmq/field_table.hpp"

namespace {

using namespace nivaro_rabbitmq;
using namespace std::string_literals;

// Big-endian, most significant byte first: u32(50) gives 00 00 00 32. The braces list single
// characters, so zero bytes are kept rather than ending the string.
std::string u32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// `value` brings its own type letter. entry("k", "t\x01") gives the four bytes 01 6b 74 01: key
// length, key, letter, value.
std::string entry(std::string_view key, std::string value) {
  return static_cast<char>(key.size()) + std::string(key) + value;
}
// The length counts the entries and not its own four bytes, so a table with that one entry is 8
// bytes long and declares 4.
std::string table(std::string entries) { return u32(static_cast<std::uint32_t>(entries.size())) + entries; }

// Keys in sorted order and no skipped kinds, so that writing the decoded table gives these bytes.
const std::string kEveryKind = table(
    entry("A", "A" + u32(4) + "b\xfe" "t\x01") + entry("B", "B\xff") + entry("F", "F" + table(entry("k", "S" + u32(1) + "v"))) +
    entry("I", "I\xff\xff\xff\xf9") + entry("L", "L" + "\xff\xff\xff\xff\xff\xff\xff\xff"s) +
    entry("S", "S" + u32(3) + "abc") + entry("T", "T" + u32(0) + u32(1700000000)) + entry("b", "b\x80") +
    entry("d", "d\x3f\xf8" + std::string(6, '\0')) + entry("f", "f\x3f\xc0\x00\x00"s) + entry("i", "i\xee\x6b\x28\x00"s) +
    entry("l", "l\xff\xff\xff\xfd\xe7\x8e\xe6\x00"s) + entry("s", "s\xff\xfe") + entry("t", "t\x01") +
    entry("u", "u\xff\xff") + entry("x", "x" + u32(2) + "\x00\xff"s));

TEST(FieldTable, EveryKindReadsWithItsTypeLetterAndWritesBackTheSameBytes) {
  auto t = decode_field_table(kEveryKind);
  ASSERT_TRUE(t);
  const FieldTable expected{
      {"A", FieldValue::typed('A', FieldArray{FieldValue::typed('b', -2), FieldValue::typed('t', true)})},
      {"B", FieldValue::typed('B', 255)},
      {"F", FieldValue::typed('F', FieldTable{{"k", FieldValue::typed('S', "v")}})},
      {"I", FieldValue::typed('I', -7)},
      {"L", FieldValue::typed('L', std::int64_t{-1})},
      {"S", FieldValue::typed('S', "abc")},
      {"T", FieldValue::typed('T', std::int64_t{1700000000})},
      {"b", FieldValue::typed('b', -128)},
      {"d", FieldValue::typed('d', 1.5)},
      {"f", FieldValue::typed('f', 1.5)},
      {"i", FieldValue::typed('i', std::int64_t{4000000000})},
      {"l", FieldValue::typed('l', std::int64_t{-9000000000})},
      {"s", FieldValue::typed('s', -2)},
      {"t", FieldValue::typed('t', true)},
      {"u", FieldValue::typed('u', 65535)},
      {"x", FieldValue::typed('x', "\x00\xff"s)},
  };
  EXPECT_EQ(*t, expected);
  // Each key in kEveryKind is the type letter of its own value, so this checks that decoding
  // recorded the letter it read.
  for (const auto& [key, value] : *t) EXPECT_EQ(std::string(1, value.wire_type), key);
  EXPECT_EQ(encode_field_table(*t), kEveryKind);
}

// V has no value bytes and D has five, a scale byte and four more. Both must be stepped over by
// exactly that much or the entries for "k" would be misread. The second "k" is a boolean, so the
// type of the first one goes too.
TEST(FieldTable, VoidAndDecimalAreSkippedAndTheLastOfARepeatedKeyHolds) {
  auto t = decode_field_table(
      table(entry("v", "V") + entry("D", "D\x02" + u32(12345)) + entry("k", "S" + u32(1) + "1") + entry("k", "t\x00"s)));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (FieldTable{{"k", false}}));
}

struct Refused {
  const char* name;
  std::string bytes;
};

// One test for each malformed input; the name of a case becomes the suffix of its test.
class FieldTableRefuses : public testing::TestWithParam<Refused> {};

TEST_P(FieldTableRefuses, AnythingButExactlyOneTable) { EXPECT_FALSE(decode_field_table(GetParam().bytes)); }

// In "value_past_table" the table declares 3 bytes but its entry takes 7, which is 1 + 1 + 1 + 4.
// The input holds all 11 bytes, so a reader that only checks the end of the input would accept it;
// comparing the offset with 4 + 3 refuses it. In "trailing_byte" the table ends at byte 8 of 9.
INSTANTIATE_TEST_SUITE_P(
    Bytes, FieldTableRefuses,
    testing::Values(Refused{"empty", ""}, Refused{"short_length", "\x00\x00"s},
                    Refused{"length_past_end", u32(9) + entry("k", "t\x01")},
                    Refused{"trailing_byte", table(entry("k", "t\x01")) + "x"},
                    Refused{"unknown_letter", table(entry("k", "Z\x01"))},
                    Refused{"string_past_end", table(entry("k", "S" + u32(50) + "ab"))},
                    Refused{"value_past_table", u32(3) + entry("k", "I\x00\x00\x00\x01"s)}),
    [](const auto& info) { return std::string(info.param.name); });

// Wherever the written bytes pass a power of two (a type letter, a length, a key), the table is
// written whole and reads back the same.
TEST(FieldTable, TablesOfEveryLengthAroundABufferBoundaryRoundTrip) {
  // The text of "a" starts at byte 11, after the table length, the key, the letter and the string
  // length. It therefore ends between 211 and 310, and is at 256 when n is 245, which moves each
  // part of "b" and "c" across that boundary.
  for (std::size_t n = 200; n < 300; ++n) {
    const FieldTable t{{"a", std::string(n, 's')}, {"b", true}, {"c", FieldArray{std::int64_t{1}, FieldTable{{"d", 2.5}}}}};
    auto bytes = encode_field_table(t);
    ASSERT_TRUE(bytes) << n;
    EXPECT_EQ(decode_field_table(*bytes), t) << n;
  }
}

TEST(FieldTable, AKeyLongerThanItsLengthByteIsNotWritten) {
  // The long key sits in a nested table, so the check has to descend. 255 is the largest length
  // one byte can hold.
  EXPECT_FALSE(encode_field_table({{"ok", FieldTable{{std::string(256, 'k'), 1}}}}));
  EXPECT_TRUE(encode_field_table({{std::string(255, 'k'), 1}}));
}

}  // namespace
