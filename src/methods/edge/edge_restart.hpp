// edge-restart: the edge router's service VM restarted through the VM agent of its node, as a
// command of its own whose reply answers the client (edge_vm_relay.hpp).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeRestartParams {
  std::string edge_id;

  static constexpr auto kFields = params::record<EdgeRestartParams>("Params", params::field("edge_id", &EdgeRestartParams::edge_id));
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_restart(frame::RouteContext& ctx, EdgeRestartParams params);
// Its route row, "edge-restart".
extern const frame::RouteRow kEdgeRestartRoute;

}  // namespace ndd::methods::edge
