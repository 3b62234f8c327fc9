// Values that the network tables keep in PostgreSQL types of their own (inet, timestamptz), and
// the text helpers the port flows share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/entities/common.hpp"

namespace ndd::db::entities::network {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::network";

// An inet (or cidr) value taken apart: family, address and prefix length, for the address
// arithmetic of the pools. An address stored without a prefix reads back with the full length,
// 32 or 128. A column of this type reads through `field<InetValue>`.
struct InetValue {
  std::string address;  // as PostgreSQL prints it, without the prefix length
  std::uint8_t prefix_len = 32;
  bool v6 = false;

  // PostgreSQL's text of an inet or cidr value (an IpNetwork): "10.1.0.0/24", "10.1.0.5",
  // "2001:db8::/64".
  static std::optional<InetValue> parse(std::string_view text);
  // "address/prefix_len", which both ::inet and ::cidr accept.
  std::string to_string() const;
  bool operator==(const InetValue&) const = default;
};

// A timestamptz the network tables can place on the time line; none for the infinities and for
// texts that are no timestamptz.
std::optional<Timestamp> parse_timestamptz(std::string_view text);
// The instant as the network writes bind it, at offset +00:00: "2026-12-17 10:20:30.000500+00:00".
std::string format_timestamptz(Timestamp t);

// The text without Unicode white space at either end (UTF-8); requested addresses are trimmed so.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ndd::db::entities::network

namespace ndd::db::detail {
template <>
bool decode<entities::network::InetValue>(std::string_view text, entities::network::InetValue& out);
}  // namespace ndd::db::detail
