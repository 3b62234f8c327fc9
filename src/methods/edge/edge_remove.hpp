// edge-remove: the edge router's service VM removed through the VM agent of its node, as a command
// of its own whose reply answers the client; the edge's rows go once the VM is gone. The VM is
// locked (when free) and its admin status set to the removal's before the command goes out; a
// failure before then releases only a lock the request took and puts the previous status back
// while the VM still shows the removal's.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeRemoveParams {
  std::string edge_id;

  static constexpr auto kFields =
      params::record<EdgeRemoveParams>("Params", params::field("edge_id", &EdgeRemoveParams::edge_id));
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_remove(frame::RouteContext& ctx, EdgeRemoveParams params);
// Its route row, "edge-remove".
extern const frame::RouteRow kEdgeRemoveRoute;

}  // namespace ndd::methods::edge
