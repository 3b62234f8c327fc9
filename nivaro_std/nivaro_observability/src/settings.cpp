// The logging variables and their parse rules; bad values fall back to defaults silently.
#include <cstdlib>

#include "internal.hpp"

namespace nivaro_observability::detail {

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both empty text and a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a next
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++p; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid, and the check keeps the loop below in
    // bounds.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    p += len;
  }
  return true;
}

// The match is exact and case-sensitive; unset or anything else means Json.
LogFormat log_format_from(const std::optional<std::string>& value) {
  if (value == "pretty") return LogFormat::Pretty;
  if (value == "compact") return LogFormat::Compact;
  return LogFormat::Json;
}

std::uint64_t buffer_lines_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultBufferLines;
  // An explicit 0 is kept, as the writer gives capacity 0 a meaning of its own.
  return parse_u64(*value).value_or(kDefaultBufferLines);
}

std::string log_dir_from(const std::optional<std::string>& value, std::string_view service_name) {
  // A variable set to empty text counts as set and selects the working directory.
  if (value) return *value;
  return "/var/log/" + std::string(service_name);
}

std::uint64_t max_files_from(const std::optional<std::string>& value) {
  const auto parsed = value ? parse_u64(*value) : std::nullopt;
  // Zero falls back to the default, unlike in buffer_lines_from.
  return parsed && *parsed != 0 ? *parsed : kDefaultMaxFiles;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer.
  return std::string(raw);
}

}  // namespace nivaro_observability::detail
