// cluster-overview: every node with its RAM and cores, how much of both the active VMs claim, how
// much the VMs used over the last three minutes (InfluxDB), and the pools it serves with their
// fill and provisioning levels. Unrestricted callers only: the figures are the whole cluster's.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "frame/route_context.hpp"

namespace ndd::methods::cluster {

// The VMs' last CPU and memory figures of the last 180 s, summed per host.
inline constexpr std::string_view kClusterOverviewQuery =
    R"(SELECT sum("last_pcpu")/100 as "cpu", sum("last_mem") as "mem" FROM (SELECT last("pcpu") as "last_pcpu", last("memoryuse") as "last_mem" FROM "bhyve_cpu" WHERE time > now() - 180s GROUP BY "hostname", "vm_id") GROUP BY "hostname")";

// An object with one member per node id. A scoped caller: Authz. A failed read:
// ClusterOverviewDbError (-7). InfluxDB unreachable -15905, answering an error status -15903 with
// its reason, answering no JSON -15904; an answer without figures for a node leaves "0.0" there.
boost::asio::awaitable<frame::MethodResult> cluster_overview(frame::RouteContext& ctx);
// Its route row, "cluster-overview".
extern const frame::RouteRow kClusterOverviewRoute;

}  // namespace ndd::methods::cluster
