// The one reader of IP address text: a dotted quad of four decimal octets without leading zeros,
// or IPv6 text (RFC 4291 2.2: full, "::" compressed, a trailing dotted quad). No zone index
// ("%eth0"), no prefix, no white space, no NUL byte. Every address, network and client-address
// reader goes through it.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace ndd::core {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);
std::optional<boost::asio::ip::address_v4> parse_ipv4_address(std::string_view text);
std::optional<boost::asio::ip::address_v6> parse_ipv6_address(std::string_view text);

// Whether a host name or address names this machine's loopback: "localhost" (any case),
// 127.0.0.0/8, ::1 or ::ffff:127.x.y.z, an IPv6 address also in brackets.
bool is_loopback_host(std::string_view host);

}  // namespace ndd::core
