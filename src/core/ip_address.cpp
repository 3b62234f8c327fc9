#include "core/ip_address.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace ndd::core {

namespace ip = boost::asio::ip;

namespace {

// The address `make` reads from the text; none for what it must not be given: a NUL byte would
// end its reading early, and a '%' would give an IPv6 address a zone index.
template <class Address, class Make>
std::optional<Address> read(std::string_view text, Make make) {
  if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  boost::system::error_code ec;
  Address address = make(owned.c_str(), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::optional<ip::address_v4> parse_ipv4_address(std::string_view text) {
  return read<ip::address_v4>(text, [](const char* s, boost::system::error_code& ec) { return ip::make_address_v4(s, ec); });
}

std::optional<ip::address_v6> parse_ipv6_address(std::string_view text) {
  return read<ip::address_v6>(text, [](const char* s, boost::system::error_code& ec) { return ip::make_address_v6(s, ec); });
}

std::optional<ip::address> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4_address(text)) return ip::address(*v4);
  if (auto v6 = parse_ipv6_address(text)) return ip::address(*v6);
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  if (std::ranges::equal(host, kLocalhost, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
    return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto address = parse_ip_address(host);
  if (!address) return false;
  if (address->is_v4()) return address->to_v4().is_loopback();
  const auto v6 = address->to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace ndd::core
