/*
 * Reads a client's network text into a RemoteNetwork and turns stored text into the reply form.
 * Both directions cut at the first slash, take a colon in the address as the sign of IPv6, and
 * rewrite the address through canonical_address. Parsing is strict and gives none on any bad part,
 * while the reply side shows an unreadable address as it stands.
 */
#include "methods/user/user_remote_network.hpp"

#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "core/ip_address.hpp"

namespace ndd::methods::user {

namespace {

std::optional<std::string> canonical_address(const std::string& text, bool v6) {
  if (v6) {
    const auto address = core::parse_ipv6_address(text);
    return address ? std::optional<std::string>(address->to_string()) : std::nullopt;
  }
  const auto address = core::parse_ipv4_address(text);
  return address ? std::optional<std::string>(address->to_string()) : std::nullopt;
}

// At most three digits keeps v under 1000, so the sum cannot overflow. Signs and blanks are
// refused; leading zeros pass, so "024" gives 24.
std::optional<int> decimal_prefix(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<int> netmask_prefix(const std::string& text) {
  const auto mask = core::parse_ipv4_address(text);
  if (!mask) return std::nullopt;
  const std::uint32_t bits = mask->to_uint();
  const int ones = std::countl_one(bits);
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;  // a one after a zero
  return ones;
}

}  // namespace

std::string RemoteNetwork::text() const { return fmt::format("{}/{}", address, prefix); }

std::optional<RemoteNetwork> parse_remote_network(std::string_view text) {
  // The address parser reads C strings: text after a NUL byte would be dropped unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  RemoteNetwork out;
  out.v6 = addr.find(':') != std::string::npos;
  auto canonical = canonical_address(addr, out.v6);
  if (!canonical) return std::nullopt;
  out.address = std::move(*canonical);
  const int max = out.v6 ? 128 : 32;
  out.prefix = max;
  if (slash == std::string_view::npos) return out;
  const std::string_view rest = text.substr(slash + 1);
  std::optional<int> prefix;
  if (!out.v6 && rest.find('.') != std::string_view::npos)
    prefix = netmask_prefix(std::string(rest));
  else
    prefix = decimal_prefix(rest, max);
  if (!prefix) return std::nullopt;
  out.prefix = *prefix;
  return out;
}

std::string remote_reply_text(std::string_view stored) {
  const auto slash = stored.find('/');
  const std::string addr(stored.substr(0, slash));
  const bool v6 = addr.find(':') != std::string::npos;
  const std::string shown = canonical_address(addr, v6).value_or(addr);
  if (slash == std::string_view::npos) return fmt::format("{}/{}", shown, v6 ? 128 : 32);
  return fmt::format("{}{}", shown, stored.substr(slash));
}

}  // namespace ndd::methods::user
