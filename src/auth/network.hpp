// IP networks as users' allowed remotes are stored ("10.1.0.0/16", or a bare host address) and
// whether an address lies in one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ndd::auth {

struct ParsedNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::uint8_t prefix_length = 0;

  // The inet text of a network or a host (full prefix); none for anything else.
  static std::optional<ParsedNetwork> parse(std::string_view text);
  // Same family, and the address agrees with the network in the first prefix_length bits.
  bool contains(const ParsedNetwork& address) const noexcept;
};

}  // namespace ndd::auth
