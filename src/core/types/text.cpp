#include "core/types/text.hpp"

#include <cstddef>

namespace ndd::core::types {

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

// Decodes the code point starting at `pos`; `len` is its byte length. An invalid or truncated
// sequence decodes as one non-space byte, so malformed input is never mistaken for white space.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; }
  else return 0xFFFD;
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (such as C0 A0 for a space) are malformed, not white space.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need]) return 0xFFFD;
  len = need + 1;
  return cp;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // Scan forward to find the end of the last non-space code point; a backward scan would have
  // to resynchronise on continuation bytes.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_white_space(decode_at(text, pos, len));
    pos += len;
    if (!space) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_white_space(decode_at(text, pos, len));
    if (space) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      start = pos + len;
    }
    pos += len;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace ndd::core::types
