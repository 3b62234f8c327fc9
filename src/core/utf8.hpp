// The one reader of UTF-8 text. It decodes; what a caller does with a sequence that is not UTF-8
// (refuse the text, replace it, keep its bytes, count it as one character) stays the caller's.
#pragma once

#include <cstddef>
#include <string_view>

namespace ndd::core::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Forms UTF-8 forbids that a lenient reader may still take for the value they spell.
struct Lenience {
  bool overlong = false;        // a longer form than the value needs (C0 A0 for a blank)
  bool surrogates = false;      // U+D800 to U+DFFF (ED A0 80 …)
  bool beyond_unicode = false;  // past U+10FFFF (F4 90 80 80 …, F5 to F7 leads)
};

struct Sequence {
  char32_t value = kReplacement;  // U+FFFD when not valid
  // The bytes read: the whole sequence; when not valid, the longest start of one that was
  // well-formed so far (at least 1), the part one U+FFFD stands for.
  std::size_t length = 1;
  bool valid = false;
};

// The sequence that starts at `text[pos]` (pos < text.size()). Without lenience only well-formed
// UTF-8 is valid: no overlong form, surrogate or value past U+10FFFF.
constexpr Sequence read(std::string_view text, std::size_t pos, Lenience lenient = {}) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t tail = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    tail = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    tail = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    tail = 3;
    value = lead & 0x07;
  } else {
    return {};  // a continuation byte, or F8 to FF
  }
  // A forbidden value shows in the lead byte or the one after it, so it is refused there.
  unsigned char second_lo = 0x80, second_hi = 0xBF;
  if (!lenient.overlong) {
    if (lead == 0xC0 || lead == 0xC1) return {};
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xF0) second_lo = 0x90;
  }
  if (!lenient.surrogates && lead == 0xED) second_hi = 0x9F;
  if (!lenient.beyond_unicode) {
    if (lead > 0xF4) return {};
    if (lead == 0xF4) second_hi = 0x8F;
  }
  for (std::size_t k = 1; k <= tail; ++k) {
    if (pos + k >= text.size()) return {kReplacement, k, false};
    const auto byte = static_cast<unsigned char>(text[pos + k]);
    const unsigned char lo = k == 1 ? second_lo : 0x80, hi = k == 1 ? second_hi : 0xBF;
    if (byte < lo || byte > hi) return {kReplacement, k, false};
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, tail + 1, true};
}

// Whether the whole text is well-formed UTF-8.
constexpr bool is_valid(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const Sequence s = read(text, pos);
    if (!s.valid) return false;
    pos += s.length;
  }
  return true;
}

}  // namespace ndd::core::utf8
