/*
 * Turns PostgreSQL's text for inet and timestamptz values into C++ values and back, and trims
 * white space from UTF-8 text. Input is taken whole or not at all: a parser that meets something
 * it cannot read returns nullopt. The decode specialisation at the end goes through
 * InetValue::parse, so column reads follow the same rules as direct calls.
 */
#include "db/entities/network/values.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/ip_address.hpp"
#include "core/utf8.hpp"

namespace ndd::db::entities::network {

namespace {

// Success needs the whole text consumed: "24" is read, while "24x", an empty text and a number too
// large for T are refused.
template <class T>
bool read_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point that starts at `text[0]` and its length in bytes, overlong forms, surrogates and
// values past U+10FFFF read for what they spell; a broken sequence (length 0) is no white space
// and ends the trimming.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  constexpr core::utf8::Lenience kAnyForm{.overlong = true, .surrogates = true, .beyond_unicode = true};
  const auto read = core::utf8::read(text, 0, kAnyForm);
  if (!read.valid) return {core::utf8::kReplacement, 0};
  return {read.value, read.length};
}

}  // namespace

std::optional<InetValue> InetValue::parse(std::string_view text) {
  InetValue out;
  std::string_view address = text;
  std::optional<unsigned> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    unsigned n = 0;
    if (!read_number(text.substr(slash + 1), n)) return std::nullopt;
    prefix = n;
  }
  const auto parsed = core::parse_ip_address(address);
  if (!parsed) return std::nullopt;
  out.v6 = parsed->is_v6();
  const unsigned full = out.v6 ? 128 : 32;
  // The limit depends on the family, so this waits until the address is parsed: /64 passes for
  // IPv6 and is refused for IPv4.
  if (prefix && *prefix > full) return std::nullopt;
  // Kept as spelled, not normalised, so two spellings of one IPv6 address compare unequal.
  out.address = std::string(address);
  out.prefix_len = static_cast<std::uint8_t>(prefix.value_or(full));
  return out;
}

std::string InetValue::to_string() const { return fmt::format("{}/{}", address, prefix_len); }

std::optional<Timestamp> parse_timestamptz(std::string_view text) {
  // The infinities are no instant the network's times can be compared with.
  Timestamp out{};
  if (text == "infinity" || text == "-infinity" || !entities::detail::parse_timestamptz(text, out))
    return std::nullopt;
  return out;
}

std::string format_timestamptz(Timestamp t) {
  return entities::format_timestamptz(t) + ":00";
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_utf8(text);
    if (len == 0 || !is_unicode_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, the longest UTF-8 sequence being four.
    // U+3000 (E3 80 80) is found by going back two bytes to E3.
    while (start > 0 && core::utf8::is_continuation(static_cast<unsigned char>(text[start])) && text.size() - start < 4)
      --start;
    auto [c, len] = decode_utf8(text.substr(start));
    // The code point must end exactly at the end of the text; a space followed by a stray
    // continuation byte stops the trimming.
    if (len == 0 || start + len != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace ndd::db::entities::network

namespace ndd::db::detail {
template <>
bool decode<entities::network::InetValue>(std::string_view text, entities::network::InetValue& out) {
  auto parsed = entities::network::InetValue::parse(text);
  // On failure out keeps its former value.
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}
}  // namespace ndd::db::detail
