// vm-console: the address of a VM's console and a fresh one-use token for the console proxy.
// Connections still open to that console are dropped first, so that the new token's holder is
// the only one on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::platform {
class ConnectionDropper;
}

namespace ndd::methods::vm {

struct VmConsoleParams {
  std::int32_t id = 0;
  std::optional<std::int32_t> type;  // 1 graphical (default), 2 text

  static constexpr auto kFields =
      params::record<VmConsoleParams>("Params", params::field("id", &VmConsoleParams::id),
                                      params::field("type", &VmConsoleParams::type))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Every token number is below this bound.
inline constexpr std::uint32_t kConsoleTokenBound = 100500600;

// A new console token: "wss<a>_<b>_<c>", each number uniform below kConsoleTokenBound from the
// system's random source.
std::string new_console_token();

// The fields of every line of a connection listing ("tcpdrop <laddr> <lport> <faddr> <fport>")
// whose peer is `host` and `port`, in order; the host is matched as written, never as a pattern.
// The error is the pattern's own when it does not compile.
Result<std::vector<std::vector<std::string>>, std::string> console_connections(std::string_view listing,
                                                                               std::string_view host,
                                                                               std::int32_t port);

// Lists the connections and drops those console_connections picks; every failure is logged at
// DEBUG and ends the step or goes on to the next line. Blocking.
void drop_console_connections(platform::ConnectionDropper& dropper, const std::string& host, std::int32_t port);

boost::asio::awaitable<frame::MethodResult> vm_console(frame::RouteContext& ctx, VmConsoleParams params);
// Its route row, "vm-console".
extern const frame::RouteRow kVmConsoleRoute;

}  // namespace ndd::methods::vm
