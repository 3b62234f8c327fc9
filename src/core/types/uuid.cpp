/*
 * Converts UUID text to 16 bytes and back. The length of the text picks the layout first, then any
 * wrapper is cut down to the hyphenated 36 characters, and the hyphens are dropped, so the digits
 * of every form are checked in one place, parse_plain.
 */
#include "core/types/uuid.hpp"

namespace ndd::core::types {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_plain(std::string_view hex) noexcept {
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    // hex_value gives -1 for a character that is no hex digit, so the pair is checked before it is
    // shifted into a byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails on a missing hyphen as well as on a stray one, which leaves exactly 32 characters for
    // parse_plain.
    if (hyphen_slot != (text[i] == '-')) return std::nullopt;
    if (!hyphen_slot) hex.push_back(text[i]);
  }
  return parse_plain(hex);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 32) return parse_plain(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && text.starts_with(kUrnPrefix)) return parse_hyphenated(text.substr(9));
  return std::nullopt;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Bytes 4, 6, 8 and 10 start at text offsets 8, 13, 18 and 23 once hyphens are counted.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace ndd::core::types
