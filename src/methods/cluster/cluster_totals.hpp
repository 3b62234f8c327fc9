// cluster-totals: the cluster's cores, RAM and space, how much of each the active VMs claim, and
// how much CPU and memory the VMs used by their last reports of the last 120 s (InfluxDB).
// Unrestricted callers only: the figures are the whole cluster's.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "frame/route_context.hpp"

namespace ndd::methods::cluster {

// Per VM the last pcpu (the sum / 100), vm_rss and memoryuse of the last 120 s, each summed.
inline constexpr std::string_view kClusterTotalsQuery =
    "SELECT sum(last_pcpu) / 100 FROM (SELECT last(pcpu) as last_pcpu FROM bhyve_cpu WHERE time > now() - 120s GROUP "
    "BY "
    "vm_id);SELECT sum(last_rss) as vm_rss FROM (SELECT last(vm_rss) as last_rss FROM bhyve_cpu WHERE time > now() - "
    "120s GROUP BY vm_id);SELECT sum(last_mem) as memoryuse FROM (SELECT last(memoryuse) as last_mem FROM bhyve_cpu "
    "WHERE time > now() - 120s GROUP BY vm_id)";

// The first value of the first row of the first series of statement `index` of `results`, cut
// toward zero and saturated to 64 bits; 0 when there is none or it is no number.
std::int64_t first_series_value(const nlohmann::json& results, std::size_t index);

// Nine integers. A scoped caller: Authz. The database read and the InfluxDB query run side by
// side; a failed read is ClusterTotalsDbError (-7) whatever InfluxDB did; then InfluxDB
// unreachable -15925, an error status -15923 with its reason, no JSON -15924.
boost::asio::awaitable<frame::MethodResult> cluster_totals(frame::RouteContext& ctx);
// Its route row, "cluster-totals".
extern const frame::RouteRow kClusterTotalsRoute;

}  // namespace ndd::methods::cluster
