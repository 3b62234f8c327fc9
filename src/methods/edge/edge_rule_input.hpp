// What the rule methods of an edge router check in their params before anything is read: network
// text ("cidr"), a bare address ("ip"), the validator's text of several failing members, and port
// numbers; the hosts as a rule keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndd::methods::edge {

// The failing members' texts, one a line, as the validator reports them.
class RuleInputFailures {
 public:
  // "<member>: Validation error: <code> [{\"value\": String(\"<text>\")}]"
  void add(std::string_view member, std::string_view code, const std::string& value);
  void add_text(std::optional<std::string> text);
  std::optional<std::string> text() const;

 private:
  std::vector<std::string> lines_;
};

// An IPv4 or IPv6 address with an optional "/" and prefix length (at most 32 or 128), or after an
// IPv4 address a contiguous dotted netmask; host bits beyond the prefix are the database's to
// refuse. The text as the cidr type reads it (a netmask turned into its length), or none.
std::optional<std::string> network_text(std::string_view text);

// A host that passed validation as the rule keeps it: its network text (a netmask as its length).
std::string stored_network(const std::string& text);

// The failures of what every added rule names: the edge's id and its two hosts, each network
// text ("cidr").
RuleInputFailures rule_head_failures(const std::string& edge_id, const std::string& rule_from_host,
                                     const std::string& rule_dst_host);

// One IPv4 or IPv6 address without prefix.
bool is_ip_address(std::string_view text);

// A TCP or UDP port number, 0 to 65535.
inline bool is_port_number(std::int32_t port) { return port >= 0 && port <= 65535; }

}  // namespace ndd::methods::edge
