// node-perfdata: a node's CPU or memory series from InfluxDB, as the server answers them (the
// durations it takes are domain/node/perfdata_query's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

// The values are the handler's to check (after the caller's scope).
struct NodePerfdataParams {
  std::string metric;                   // "cpu" or "mem"
  std::string nodename;                 // lower-case letters, digits, commas and full stops
  std::optional<std::string> interval;  // the window up to now: 1 or 2 digits and s, m, h, d or w; 1h when absent
  std::optional<std::string> slice;     // the group width: 1 or 2 digits and s, m or h; 30s when absent

  // By position: metric and nodename at least, interval and slice when wanted. A member given
  // twice is refused.
  static constexpr auto kFields =
      params::record<NodePerfdataParams>("Params", params::field("metric", &NodePerfdataParams::metric),
                                         params::field("nodename", &NodePerfdataParams::nodename),
                                         params::field("interval", &NodePerfdataParams::interval),
                                         params::field("slice", &NodePerfdataParams::slice))
          .positional_at_least(2)
          .refusing_repeated_keys();
};

// The query of one node metric ("cpu" or "mem") over the window up to now, grouped by `slice`;
// none for another metric. The caller has checked every value it puts in.
std::optional<std::string> node_metric_query(std::string_view metric, std::string_view nodename,
                                             std::string_view interval, std::string_view slice);

// Unrestricted callers only (Authz); then the metric (NodePerfdataBadMetric), the interval
// (NodePerfdataBadInterval), the slice (NodePerfdataBadSlice) and the node name
// (NodePerfdataBadNodename), the first unfit one deciding. An error status of the server:
// NodePerfdataInfluxHttpError with its reason phrase; no readable answer:
// NodePerfdataInfluxNoResponse.
boost::asio::awaitable<frame::MethodResult> node_perfdata(frame::RouteContext& ctx, NodePerfdataParams params);
// Its route row, "node-perfdata".
extern const frame::RouteRow kNodePerfdataRoute;

}  // namespace ndd::methods::node
