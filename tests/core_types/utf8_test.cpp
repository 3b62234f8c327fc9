/*
 * Checks the UTF-8 decoder and the text helpers on well-formed and broken byte sequences. The
 * first test reads each sample twice, strictly and with all leniences on, and compares validity,
 * value and length. The second feeds similar broken bytes to trimming, splitting and counting. Its
 * split case shows why the length of a broken sequence matters: the separator right after it must
 * still be recognised.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "core/types/text.hpp"
#include "core/utf8.hpp"

namespace {

namespace utf8 = ndd::core::utf8;
using namespace std::string_view_literals;

constexpr utf8::Lenience kAnyForm{.overlong = true, .surrogates = true, .beyond_unicode = true};

TEST(Utf8Read, DecodesWellFormedTextAndMeasuresWhatIsNot) {
  struct Case {
    std::string_view text;
    char32_t value;       // U+FFFD when not valid
    // A broken sequence counts the bytes that could still begin a valid one: E2 80 41 gives 2, but
    // E0 80 A0 gives 1, since 80 cannot follow E0 in strict UTF-8.
    std::size_t length;   // the sequence, or the part one U+FFFD stands for
    bool valid;
    bool valid_lenient;   // with every lenience
  };
  const Case cases[] = {
      {"A", U'A', 1, true, true},
      {"\xc3\xa9", U'\u00e9', 2, true, true},
      {"\xe2\x80\xa8", U'\u2028', 3, true, true},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4, true, true},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4, true, true},
      {"\x80", utf8::kReplacement, 1, false, false},           // a continuation byte leads
      {"\xf8\x88\x80\x80\x80", utf8::kReplacement, 1, false, false},
      {"\xc3", utf8::kReplacement, 1, false, false},           // cut short
      {"\xe2\x80", utf8::kReplacement, 2, false, false},
      {"\xf0\x9f\x98", utf8::kReplacement, 3, false, false},
      {"\xc3\x41", utf8::kReplacement, 1, false, false},       // the next byte is no continuation
      {"\xe2\x80\x41", utf8::kReplacement, 2, false, false},
      {"\xc0\xa0", utf8::kReplacement, 1, false, true},        // an overlong blank
      {"\xe0\x80\xa0", utf8::kReplacement, 1, false, true},
      {"\xed\xa0\x80", utf8::kReplacement, 1, false, true},    // a surrogate
      {"\xf4\x90\x80\x80", utf8::kReplacement, 1, false, true},  // past U+10FFFF
      {"\xf5\x80\x80\x80", utf8::kReplacement, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const auto strict = utf8::read(c.text, 0);
    EXPECT_EQ(strict.valid, c.valid);
    EXPECT_EQ(strict.value, c.value);
    EXPECT_EQ(strict.length, c.length);
    EXPECT_EQ(utf8::is_valid(c.text), c.valid);
    const auto lenient = utf8::read(c.text, 0, kAnyForm);
    EXPECT_EQ(lenient.valid, c.valid_lenient);
    if (c.valid_lenient) EXPECT_EQ(lenient.length, c.text.size());
  }
  // A lenient read gives the value the form spells.
  EXPECT_EQ(utf8::read("\xc0\xa0", 0, kAnyForm).value, U' ');
  // The payload bits of ED A0 80 are D, 20 and 00 in hex, so 0xD000 + 0x800 = 0xD800; a U''
  // literal may not name a surrogate, hence the plain number.
  EXPECT_EQ(utf8::read("\xed\xa0\x80", 0, kAnyForm).value, char32_t{0xD800});
  EXPECT_EQ(utf8::read("\xed\xa0\x80", 0, {.surrogates = true}).valid, true);
  // The leniences are independent: accepting surrogates does not let an overlong form through.
  EXPECT_EQ(utf8::read("\xc0\xa0", 0, {.surrogates = true}).valid, false);
  EXPECT_EQ(utf8::read("x\xc3\xa9", 1).value, U'\u00e9');
}

TEST(UnicodeWhiteSpace, SequencesThatAreNotUtf8AreNoWhiteSpace) {
  namespace types = ndd::core::types;
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"\xc0\xa0" "a\xc0\xa0", "\xc0\xa0" "a\xc0\xa0"},  // overlong blanks
      {"\u3000\xed\xa0\x80\u3000", "\xed\xa0\x80"},       // an encoded surrogate between blanks
      {" a\xe2\x80", "a\xe2\x80"},                       // a sequence cut short at the end
      {"\xe2\x80 a", "\xe2\x80 a"},
  };
  for (const auto& c : cases) EXPECT_EQ(types::trim_unicode_white_space(c.text), c.trimmed);
  EXPECT_EQ(types::split_unicode_white_space("a\xe2\x80\u2028" "b"), (std::vector<std::string_view>{"a\xe2\x80", "b"}));
  // The counts equal the number of bytes that are not continuation bytes: six bytes less one give
  // 5, C3 41 gives 2 and 80 80 gives 0.
  EXPECT_EQ(types::char_count("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(types::char_count("\xc3\x41"), 2u);
  EXPECT_EQ(types::char_count("\x80\x80"), 0u);
}

}  // namespace
