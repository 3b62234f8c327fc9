// node-inventory: asks the node-side agent of one node, or of every online node, for its device
// inventory (one kind of device or all); the node-side reply area stores each node's inventory and
// answers the client once every node asked has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct NodeInventoryParams {
  std::optional<std::int32_t> node_id;  // 1 or more; none: every online node
  std::optional<std::string> dev_type;  // "ses", "cam", "nvme", "ifnet" or "smbios"; none: every kind

  static constexpr auto kFields =
      params::record<NodeInventoryParams>("Params", params::field("node_id", &NodeInventoryParams::node_id),
                                          params::field("dev_type", &NodeInventoryParams::dev_type))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Unrestricted callers only (-403), the node configuration feature on (-23201), `dev_type` one of
// the five (-23203), the targets (resolve_node_targets; -23202 without the cluster's node list).
// No target: {"node": {}} at once, nothing stored or sent. Otherwise "inventory" goes to each
// target and the request is relayed.
boost::asio::awaitable<frame::MethodResult> node_inventory(frame::RouteContext& ctx,
                                                                NodeInventoryParams params);
// Its route row, "node-inventory".
extern const frame::RouteRow kNodeInventoryRoute;

}  // namespace ndd::methods::node
