#include "core/types/text.hpp"

#include <cstddef>

#include "core/utf8.hpp"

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
  for (const unsigned char c : text) n += !utf8::is_continuation(c);
  return n;
}

namespace {

// The code point starting at `pos`; `len` is its byte length. A sequence that is not UTF-8
// decodes as one non-space byte, so malformed input (C0 A0, an overlong blank) is never mistaken
// for white space.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) noexcept {
  const auto read = utf8::read(s, pos);
  len = read.valid ? read.length : 1;
  return read.value;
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
