// The parameter record of node-config-get and node-config-set and the one body both methods run:
// the catalogue check, the targets, the records and the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "methods/node/config_oids.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct NodeConfigParams {
  std::int32_t class_id = 0;             // "class", 1 or more
  nlohmann::json oid;                    // {item name: value}; the shape is the handler's check
  std::optional<std::int32_t> node_id;   // 1 or more; none: every online node

  static constexpr auto kFields =
      params::record<NodeConfigParams>("Params", params::field("class", &NodeConfigParams::class_id),
                                       params::field("oid", &NodeConfigParams::oid),
                                       params::field("node_id", &NodeConfigParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// The node-side request of the frame's method ("node-config-get" or "node-config-set"): unrestricted callers
// only (-403), the node configuration feature on (-23110), the catalogue readable (-23109), `oid`
// passing check_config_oids in `mode`, the targets (resolve_node_targets; -23133 without the
// cluster's node list). No target: {} at once, nothing stored or sent. Otherwise relayed; the
// command {"class", "file", "oid"} goes to each target.
boost::asio::awaitable<frame::MethodResult> relay_node_config(frame::RouteContext& ctx,
                                                                   NodeConfigParams params, OidCheck mode);

}  // namespace ndd::methods::node
