// node-software-inventory: asks the node-side agent of one node, or of every online node, for its
// OS build and package versions; the node-side reply area stores each node's report and answers
// the client once every node asked has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct NodeSoftwareInventoryParams {
  std::optional<std::int32_t> node_id;  // 1 or more; none: every online node

  static constexpr auto kFields =
      params::record<NodeSoftwareInventoryParams>("Params",
                                                  params::field("node_id", &NodeSoftwareInventoryParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Unrestricted callers only (-403), the node configuration feature on (-43201), the targets
// (resolve_node_targets; -43202 without the cluster's node list). No target: {} at once, nothing
// stored or sent. Otherwise "soft-inventory" goes to each target and the request is relayed.
boost::asio::awaitable<frame::MethodResult> node_software_inventory(frame::RouteContext& ctx,
                                                                         NodeSoftwareInventoryParams params);
// Its route row, "node-software-inventory".
extern const frame::RouteRow kNodeSoftwareInventoryRoute;

}  // namespace ndd::methods::node
