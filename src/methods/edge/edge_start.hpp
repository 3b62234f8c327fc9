// edge-start: the edge router's service VM powered on through the VM agent of its node, as a
// command of its own whose reply answers the client (edge_vm_relay.hpp).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeStartParams {
  std::string edge_id;

  static constexpr auto kFields = params::record<EdgeStartParams>("Params", params::field("edge_id", &EdgeStartParams::edge_id));
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_start(frame::RouteContext& ctx, EdgeStartParams params);
// Its route row, "edge-start".
extern const frame::RouteRow kEdgeStartRoute;

}  // namespace ndd::methods::edge
