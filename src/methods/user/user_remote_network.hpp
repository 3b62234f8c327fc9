// The text forms of a user's remote network: what a client may send ("10.0.0.0/24",
// "10.0.0.0/255.255.255.0", "10.1.2.3", "2001:db8::/32") and what the listing answers (always
// with the prefix length).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ndd::methods::user {

struct RemoteNetwork {
  bool v6 = false;
  std::string address;  // the address as parsed, host bits kept
  int prefix = 0;       // 0..32 or 0..128; the full length when the text had none
  // "<address>/<prefix>", the value handed to the database.
  std::string text() const;
};

// An IPv4 or IPv6 address, optionally followed by one "/" and a decimal prefix length (or, for
// IPv4, a netmask whose one-bits are contiguous from the left). None for anything else.
std::optional<RemoteNetwork> parse_remote_network(std::string_view text);

// A network as the database writes it ("10.1.2.3" for a host) in the reply form: the prefix
// length always present, IPv6 addresses compressed.
std::string remote_reply_text(std::string_view stored);

}  // namespace ndd::methods::user
