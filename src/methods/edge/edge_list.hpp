// edge-list: every edge router the caller may see (all for unrestricted grants, else those of the
// caller's vDCs and those the caller owns), each with its ports, read from the database alone.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeListParams {
  // Given and not null, whatever it holds: the ports keyed by port id, not by network.
  std::optional<nlohmann::json> port_based;

  static constexpr auto kFields =
      params::record<EdgeListParams>("Params", params::field("port_based", &EdgeListParams::port_based))
          .refusing_repeated_keys();
};

boost::asio::awaitable<frame::MethodResult> edge_list(frame::RouteContext& ctx, EdgeListParams params);
// Its route row, "edge-list".
extern const frame::RouteRow kEdgeListRoute;

}  // namespace ndd::methods::edge
