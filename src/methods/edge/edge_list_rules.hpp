// edge-list-rules: an edge router's stored filter and NAT rules with its incarnation, read from the
// database alone; nothing is written or sent.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeListRulesParams {
  std::string edge_id;

  static constexpr auto kFields =
      params::record<EdgeListRulesParams>("Params", params::field("edge_id", &EdgeListRulesParams::edge_id));
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_list_rules(frame::RouteContext& ctx, EdgeListRulesParams params);
// Its route row, "edge-list-rules".
extern const frame::RouteRow kEdgeListRulesRoute;

}  // namespace ndd::methods::edge
