/*
 * Turns time stamps into SQL text and Unix seconds and back, and tests whether a text is a plain
 * decimal number. The decode specialization at the end passes column text to TimestampTz::parse.
 */
#include "db/entities/vm/types.hpp"

namespace ndd::db::entities::vm {

std::string TimestampTz::to_sql() const { return format_timestamptz(instant); }

std::int64_t TimestampTz::unix_seconds() const {
  // floor rather than a truncating cast, so instants before 1970 round down: half a second before
  // the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

TimestampTz TimestampTz::from_unix_seconds(std::int64_t seconds) {
  return TimestampTz{Timestamp(std::chrono::seconds(seconds)), 0};
}

TimestampTz TimestampTz::now() { return TimestampTz{utc_now(), 0}; }

std::optional<TimestampTz> TimestampTz::parse(std::string_view text) {
  TimestampTz out;
  if (!entities::detail::parse_timestamptz(text, out.instant, out.utc_offset_seconds)) return std::nullopt;
  return out;
}

// Takes one optional sign, digits and at most one point, with a digit on either side of it: "-5",
// "5." and ".5" pass, while "", "+", "." and "1e3" do not.
bool is_decimal_number(std::string_view text) noexcept {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t int_digits = 0, frac_digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++int_digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++frac_digits;
  }
  return pos == text.size() && int_digits + frac_digits > 0;
}

std::string decimal_or_zero(std::string_view text) {
  return is_decimal_number(text) ? std::string(text) : std::string("0");
}

}  // namespace ndd::db::entities::vm

namespace ndd::db::detail {
template <>
bool decode<entities::vm::TimestampTz>(std::string_view text, entities::vm::TimestampTz& out) {
  auto parsed = entities::vm::TimestampTz::parse(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}
}  // namespace ndd::db::detail
