// node-perfdata: a node's CPU or memory series from InfluxDB, as the server answers them; and
// node_perfdata_query, the one builder of the series queries of a VM (vm-perfdata's).
#pragma once

#include <array>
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

// An InfluxQL duration as the perfdata methods take it: one or two ASCII digits and then one of
// `units` ("smh", "smhdw").
bool is_perfdata_duration(std::string_view text, std::string_view units) noexcept;

// The query of one node metric ("cpu" or "mem") over the window up to now, grouped by `slice`;
// none for another metric. The caller has checked every value it puts in.
std::optional<std::string> node_metric_query(std::string_view metric, std::string_view nodename,
                                             std::string_view interval, std::string_view slice);

// The VM series and what "all" stands for, in this order ("balloon" is not part of it).
inline constexpr std::array<std::string_view, 5> kPerfdataSeries{"cpu", "disk", "net", "ram", "balloon"};
inline constexpr std::array<std::string_view, 4> kPerfdataAllSeries{"cpu", "disk", "net", "ram"};

// Whether `selector` is a series name or "all".
bool is_perfdata_selector(std::string_view selector) noexcept;

// A window that ends now, of an InfluxQL duration ("1h").
struct PerfdataWindow {
  std::string_view length;
};

// The statements of one VM's series: `selector` names a series (one statement) or is "all" (the
// statements of kPerfdataAllSeries joined by "; "); another selector gives an empty text. The
// time condition is the range between `start` and `end` (epoch seconds) or the window; the
// values are grouped by `group`. The caller checks its inputs: they are written as they are.
std::string node_perfdata_query(std::int32_t vm_id, std::string_view selector, std::int64_t start, std::int64_t end,
                                std::string_view group);
std::string node_perfdata_query(std::int32_t vm_id, std::string_view selector, PerfdataWindow window,
                                std::string_view group);

// Unrestricted callers only (Authz); then the metric (NodePerfdataBadMetric), the interval
// (NodePerfdataBadInterval), the slice (NodePerfdataBadSlice) and the node name
// (NodePerfdataBadNodename), the first unfit one deciding. An error status of the server:
// NodePerfdataInfluxHttpError with its reason phrase; no readable answer:
// NodePerfdataInfluxNoResponse.
boost::asio::awaitable<frame::MethodResult> node_perfdata(frame::RouteContext& ctx, NodePerfdataParams params);

}  // namespace ndd::methods::node
