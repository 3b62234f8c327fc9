// edge-stop: the edge router's service VM powered off through the VM agent of its node, as a
// command of its own whose reply answers the client (edge_vm_relay.hpp).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeStopParams {
  std::string edge_id;

  static constexpr auto kFields = params::record<EdgeStopParams>("Params", params::field("edge_id", &EdgeStopParams::edge_id));
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_stop(frame::RouteContext& ctx, EdgeStopParams params);
// Its route row, "edge-stop".
extern const frame::RouteRow kEdgeStopRoute;

}  // namespace ndd::methods::edge
