// edge-get: one edge router's stored state and its network ports, read from the database alone.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeGetParams {
  std::string edge_id;
  // Given and not null, whatever it holds: the ports keyed by port id, not by network.
  std::optional<nlohmann::json> port_based;

  static constexpr auto kFields =
      params::record<EdgeGetParams>("Params", params::field("edge_id", &EdgeGetParams::edge_id),
                                    params::field("port_based", &EdgeGetParams::port_based))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_get(frame::RouteContext& ctx, EdgeGetParams params);
// Its route row, "edge-get".
extern const frame::RouteRow kEdgeGetRoute;

}  // namespace ndd::methods::edge
