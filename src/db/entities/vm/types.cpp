#include "db/entities/vm/types.hpp"

#include <charconv>

namespace ndd::db::entities::vm {

namespace {

using std::chrono::microseconds;

// Reads exactly `width` digits (at least `width` when `at_least`) at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, int& out,
                 bool at_least = false) {
  std::size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::size_t n = end - pos;
  if (n < width || (!at_least && n != width) || n > 9) return false;
  std::from_chars(text.data() + pos, text.data() + end, out);
  pos = end;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string TimestampTz::to_sql() const {
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<microseconds> tod{instant - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::int64_t TimestampTz::unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

TimestampTz TimestampTz::from_unix_seconds(std::int64_t seconds) {
  return TimestampTz{std::chrono::sys_time<microseconds>(std::chrono::seconds(seconds)), 0};
}

TimestampTz TimestampTz::now() {
  return TimestampTz{std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()), 0};
}

std::optional<TimestampTz> TimestampTz::parse(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year, true) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day) || !expect(text, pos, ' ') ||
      !read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int off_h = 0, off_m = 0, off_s = 0;
  if (!read_digits(text, pos, 2, off_h)) return std::nullopt;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!read_digits(text, pos, 2, off_m)) return std::nullopt;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_digits(text, pos, 2, off_s)) return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int32_t offset = sign * (off_h * 3600 + off_m * 60 + off_s);
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
               std::chrono::minutes(minute) + std::chrono::seconds(second) + microseconds(micros);
  return TimestampTz{std::chrono::time_point_cast<microseconds>(local) - std::chrono::seconds(offset),
                     offset};
}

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
