// Listing and dropping this host's TCP connections, the way FreeBSD's tcpdrop does it: a listing
// of one line per connection, "tcpdrop <laddr> <lport> <faddr> <fport>", and a drop that takes the
// four fields of such a line. FreeBSD runs tcpdrop itself; Linux runs `ss` (iproute2) and rewrites
// its listing to the same form. Every run is blocking: callers put it on a blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ndd::platform {

class ConnectionDropper {
 public:
  virtual ~ConnectionDropper() = default;
  // Every open TCP connection, one "tcpdrop <laddr> <lport> <faddr> <fport>" line each. The error
  // is the system's text for why the program could not be run.
  virtual Result<std::string, std::string> list() = 0;
  // Drops the one connection the four fields of a listed line name. Fields that are not an
  // address, a port, an address and a port are refused without running anything; the program's
  // exit status is not examined.
  virtual Result<void, std::string> drop(std::span<const std::string> fields) = 0;
};

inline constexpr std::string_view kTcpdropPath = "/usr/local/Nivaro-control-pane/bin/tcpdrop";

// One end of a connection, checked: an IPv4 or IPv6 address (in its canonical text, without zone
// or brackets) and a port.
struct ConnectionEnd {
  std::string address;
  bool ipv6 = false;
  std::uint16_t port = 0;
};

struct ConnectionEnds {
  ConnectionEnd local;
  ConnectionEnd peer;
};

// The four fields of a listed line, checked; the error says which field is wrong.
Result<ConnectionEnds, std::string> parse_connection_fields(std::span<const std::string> fields);

// tcpdrop's arguments for one connection: "<laddr>" "<lport>" "<faddr>" "<fport>".
std::vector<std::string> tcpdrop_drop_arguments(const ConnectionEnds& ends);

// `ss` arguments that drop exactly one connection:
// -K -H -t -n src <laddr> sport = :<lport> dst <faddr> dport = :<fport> (IPv6 addresses in brackets).
std::vector<std::string> ss_drop_arguments(const ConnectionEnds& ends);

// `ss` arguments of the listing of established TCP connections.
std::vector<std::string> ss_list_arguments();

// Rewrites what `ss -H -t -n state established` printed ("<recv-q> <send-q> <local> <peer>" per
// line) to tcpdrop's listing; lines whose ends do not parse are left out.
std::string ss_listing_to_tcpdrop(std::string_view ss_output);

// FreeBSD: `program -l -a`, then `program <laddr> <lport> <faddr> <fport>`.
std::unique_ptr<ConnectionDropper> make_tcpdrop_dropper(std::string program = std::string(kTcpdropPath));
// Linux: `program` is iproute2's ss (looked up through PATH when it has no '/').
std::unique_ptr<ConnectionDropper> make_ss_dropper(std::string program = "ss");
// The one of the two this platform has.
std::unique_ptr<ConnectionDropper> make_platform_dropper();

}  // namespace ndd::platform
