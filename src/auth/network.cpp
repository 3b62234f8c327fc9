/*
 * Reads address text into a family flag, 16 bytes and a prefix length, and compares two such
 * values bit by bit. A host parses to a full prefix, so one type serves both as the network and as
 * the address asked about. Host bits written in a network's text are kept, because the comparison
 * masks both sides.
 */
#include "auth/network.hpp"

#include <algorithm>
#include <charconv>

#include "core/ip_address.hpp"

namespace ndd::auth {

std::optional<ParsedNetwork> ParsedNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = core::parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  ParsedNetwork out;
  int max_prefix = 32;
  if (address->is_v4()) {
    const auto bytes = address->to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.bytes = address->to_v6().to_bytes();
    out.v6 = true;
    max_prefix = 128;
  }
  int prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // The whole tail must be a number in range: "/", "/8x" and an IPv4 "/33" are refused.
    if (ec != std::errc{} || end != digits.data() + digits.size() || prefix < 0 || prefix > max_prefix) {
      return std::nullopt;
    }
  }
  out.prefix_length = static_cast<std::uint8_t>(prefix);
  return out;
}

bool ParsedNetwork::contains(const ParsedNetwork& address) const noexcept {
  if (v6 != address.v6) return false;
  const int whole = prefix_length / 8;
  for (int i = 0; i < whole; ++i) {
    if (bytes[i] != address.bytes[i]) return false;
  }
  const int rest = prefix_length % 8;
  // Also keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  // For a /20, two whole bytes are compared above, rest is 4 and the mask is 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace ndd::auth
