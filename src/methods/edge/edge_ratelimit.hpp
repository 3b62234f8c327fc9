// edge-ratelimit: sets or clears the limit of one port of an edge router's service VM. The limit is
// written at once, the previous one kept with the command, and the change relayed to the VM agent
// of the VM's node as a command of its own whose reply answers the client (and puts the previous
// limit back when the agent refuses). A command that cannot go out leaves no record and puts the
// previous limit back while the port still holds the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeRatelimitParams {
  std::string edge_id;
  std::int32_t port_id = 0;
  std::optional<std::int32_t> ratelimit_mbits;  // absent or null: no limit

  static constexpr auto kFields =
      params::record<EdgeRatelimitParams>("Params", params::field("edge_id", &EdgeRatelimitParams::edge_id),
                                          params::field("port_id", &EdgeRatelimitParams::port_id),
                                          params::field("ratelimit_mbits", &EdgeRatelimitParams::ratelimit_mbits))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_ratelimit(frame::RouteContext& ctx, EdgeRatelimitParams params);
// Its route row, "edge-ratelimit".
extern const frame::RouteRow kEdgeRatelimitRoute;

}  // namespace ndd::methods::edge
