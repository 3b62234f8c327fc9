// node-cpu-cores: the processor cores of one node or of every node, as reported in the last ten
// minutes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/node/node_filter.hpp"

namespace ndd::methods::node {

using NodeCpuCoresParams = NodeFilterParams;

// {node id: [{"core_id", "numa_domain", "utilization"}, ... by core]}; a node that has not
// reported for ten minutes is absent. Unrestricted callers only (Authz), then the hardware
// inventory feature (NodeCpuCoresFeatureDisabled); a failed read: DatabaseError.
boost::asio::awaitable<frame::MethodResult> node_cpu_cores(frame::RouteContext& ctx,
                                                                NodeCpuCoresParams params);
// Its route row, "node-cpu-cores".
extern const frame::RouteRow kNodeCpuCoresRoute;

}  // namespace ndd::methods::node
