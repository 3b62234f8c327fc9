#include "db/entities/network/values.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace ndd::db::entities::network {

namespace {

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

// The code point that starts at `text[0]` and its length in bytes; a broken sequence is no
// white space and ends the trimming.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > text.size()) return {0xFFFD, 0};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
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
  const std::string addr(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    out.v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    out.v6 = true;
  } else {
    return std::nullopt;
  }
  const unsigned full = out.v6 ? 128 : 32;
  if (prefix && *prefix > full) return std::nullopt;
  out.address = addr;
  out.prefix_len = static_cast<std::uint8_t>(prefix.value_or(full));
  return out;
}

std::string InetValue::to_string() const { return fmt::format("{}/{}", address, prefix_len); }

std::optional<Timestamp> parse_timestamptz(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS[.ffffff](+|-)HH[:MM[:SS]]
  if (text.size() < 22 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_number(text.substr(0, 4), year) || !read_number(text.substr(5, 2), month) ||
      !read_number(text.substr(8, 2), day) || !read_number(text.substr(11, 2), hour) ||
      !read_number(text.substr(14, 2), minute) || !read_number(text.substr(17, 2), second))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 6) {
        micros = micros * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  // Offset fields: hours, then optional :minutes and :seconds.
  int offset_seconds = 0;
  int scale = 3600;
  for (int part = 0; part < 3 && pos < text.size(); ++part) {
    if (part > 0) {
      if (text[pos] != ':') return std::nullopt;
      ++pos;
    }
    unsigned v = 0;
    if (pos + 2 > text.size() || !read_number(text.substr(pos, 2), v)) return std::nullopt;
    offset_seconds += static_cast<int>(v) * scale;
    scale /= 60;
    pos += 2;
  }
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  const auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
  return time_point_cast<microseconds>(local - seconds(sign * offset_seconds));
}

std::string format_timestamptz(Timestamp t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_utf8(text);
    if (len == 0 || !is_unicode_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
      --start;
    auto [c, len] = decode_utf8(text.substr(start));
    if (len == 0 || start + len != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace ndd::db::entities::network
