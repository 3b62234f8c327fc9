// The cluster area's routes: the cluster views and the node and service commands.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/cluster/cluster_node_disable.hpp"
#include "methods/cluster/cluster_node_enable.hpp"
#include "methods/cluster/cluster_overview.hpp"
#include "methods/cluster/cluster_service_disable.hpp"
#include "methods/cluster/cluster_service_enable.hpp"
#include "methods/cluster/cluster_service_start.hpp"
#include "methods/cluster/cluster_service_stop.hpp"
#include "methods/cluster/cluster_totals.hpp"
#include "methods/cluster/get_statusmap.hpp"

namespace ndd::methods::cluster {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kClusterOverviewRoute,
      kClusterTotalsRoute,
      kGetStatusmapRoute,
      kClusterNodeEnableRoute,
      kClusterNodeDisableRoute,
      kClusterServiceStartRoute,
      kClusterServiceStopRoute,
      kClusterServiceEnableRoute,
      kClusterServiceDisableRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::cluster

namespace ndd::methods {
std::span<const frame::RouteRow> cluster_routes() noexcept { return methods::cluster::rows(); }
}  // namespace ndd::methods
