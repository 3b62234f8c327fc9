/*
 * Reads one node's CPU or memory series from InfluxDB. Once the access check passes, the metric,
 * window, group width and node name are checked one after another, because node_metric_query
 * pastes them into the query text without escaping. The finished query runs through influx_query
 * on the file pool, and the server's answer is returned without reshaping.
 */
#include "methods/node/node_perfdata.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/influx/query.hpp"
#include "domain/node/perfdata_query.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_perfdata";

// The node metrics: {} the node name, the window, the group width.
constexpr std::string_view kNodeCpu =
    R"(SELECT mean("usage_system") AS "system", mean("usage_iowait") AS "iowait", mean("usage_user") AS "user" FROM "cpu" WHERE ( "cpu" = 'cpu-total' AND "host" = '{}') AND (time > now() - {}) GROUP BY time({}), "cpu" fill(none))";
constexpr std::string_view kNodeMem =
    R"(SELECT mean("active") AS "active", mean("inactive") AS "inactive", mean("wired") AS "wired", mean("buffered") AS "buffered", mean("free") as "free" FROM "mem" WHERE ("host" = '{}') AND (time > now() - {}) GROUP BY time({}) fill(none))";

// Empty text is refused apart, since all_of would accept it. "node1.lab" passes; "Node1" and
// "node-1" do not, as upper case and hyphens are outside the set.
bool is_node_name(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',' || c == '.';
  });
}

}  // namespace

// The arguments must keep the templates' order. For "cpu", "n1", "1h" and "30s" the query filters
// on host 'n1', looks back 1h and groups by time(30s).
std::optional<std::string> node_metric_query(std::string_view metric, std::string_view nodename,
                                             std::string_view interval, std::string_view slice) {
  if (metric == "cpu") return fmt::format(fmt::runtime(kNodeCpu), nodename, interval, slice);
  if (metric == "mem") return fmt::format(fmt::runtime(kNodeMem), nodename, interval, slice);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> node_perfdata(frame::RouteContext& ctx, NodePerfdataParams params) {
  NLOG_DEBUG(kLogTarget, "node-perfdata: uid={}, metric={}, nodename={}", ctx.caller.uid, params.metric,
             params.nodename);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (params.metric != "cpu" && params.metric != "mem")
    co_return std::unexpected(error::NodeError::NodePerfdataBadMetric());
  // The default goes through the same check as a given value, so it must itself stay a valid
  // duration.
  const std::string interval = params.interval.value_or("1h");
  if (!domain::node::is_perfdata_duration(interval, "smhdw")) co_return std::unexpected(error::NodeError::NodePerfdataBadInterval());
  const std::string slice = params.slice.value_or("30s");
  // The units are narrower than for the window: "2d" is accepted as an interval but not as a
  // slice.
  if (!domain::node::is_perfdata_duration(slice, "smh")) co_return std::unexpected(error::NodeError::NodePerfdataBadSlice());
  // No quote can pass: the name stays inside the query's quoted value.
  if (!is_node_name(params.nodename)) co_return std::unexpected(error::NodeError::NodePerfdataBadNodename());

  // The metric check above admits just the names node_metric_query knows, so `*query` below holds
  // a value. A new metric has to be added in both places.
  const auto query = node_metric_query(params.metric, params.nodename, interval, slice);
  // The series are read on the file pool's threads: the frame gives handlers no other.
  const auto pool = ctx.file_pool();
  if (!pool) co_return std::unexpected(error::NodeError::NodePerfdataInfluxNoResponse());
  auto answer = co_await db::influx::influx_query(ctx.config(), *pool, *query, "s");
  if (!answer) {
    // Only a status error carries its message to the client; the other kinds share one reply and
    // their text is dropped.
    if (answer.error().kind == db::influx::InfluxQueryError::Kind::Status)
      co_return std::unexpected(error::NodeError::NodePerfdataInfluxHttpError(answer.error().message));
    co_return std::unexpected(error::NodeError::NodePerfdataInfluxNoResponse());
  }
  co_return std::move(*answer);
}

const frame::RouteRow kNodePerfdataRoute = frame::route<&node_perfdata>("node-perfdata", kLogTarget);

}  // namespace ndd::methods::node
