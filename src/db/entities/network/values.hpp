// Values that the network tables keep in PostgreSQL types of their own (inet, timestamptz), and
// the text helpers the port flows share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ndd::db::entities::network {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::network";

// An inet (or cidr) value: family, address and prefix length. An address stored without a
// prefix reads back with the full length, 32 or 128.
struct InetValue {
  std::string address;  // as PostgreSQL prints it, without the prefix length
  std::uint8_t prefix_len = 32;
  bool v6 = false;

  // PostgreSQL's text of an inet or cidr value: "10.1.0.0/24", "10.1.0.5", "2001:db8::/64".
  static std::optional<InetValue> parse(std::string_view text);
  // "address/prefix_len", which both ::inet and ::cidr accept.
  std::string to_string() const;
  bool operator==(const InetValue&) const = default;
};

// A timestamptz: an instant, kept at the database's precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// PostgreSQL's ISO text of a timestamptz ("2026-12-17 10:20:30.5+01", any offset); none for
// texts it cannot place on the time line (infinity, BC dates).
std::optional<Timestamp> parse_timestamptz(std::string_view text);
// The instant as a timestamptz literal at offset +00:00: "2026-12-17 10:20:30.000500+00:00".
std::string format_timestamptz(Timestamp t);
// The dispatcher's own clock in UTC; the network tables' `modified` and `last_seen` take it
// instead of the database's now().
Timestamp utc_now();

// The text without Unicode white space at either end (UTF-8); requested addresses are trimmed so.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ndd::db::entities::network
