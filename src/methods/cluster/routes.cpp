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

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&cluster_overview>("cluster-overview"),
    route<&cluster_totals>("cluster-totals"),
    route<&get_statusmap>("get-statusmap"),
    route<&cluster_node_enable>("cluster-node-enable"),
    route<&cluster_node_disable>("cluster-node-disable"),
    route<&cluster_service_start>("cluster-service-start"),
    route<&cluster_service_stop>("cluster-service-stop"),
    route<&cluster_service_enable>("cluster-service-enable"),
    route<&cluster_service_disable>("cluster-service-disable"),
};

}  // namespace
}  // namespace ndd::methods::cluster

namespace ndd::methods {
std::span<const frame::RouteRow> cluster_routes() noexcept { return methods::cluster::kRoutes; }
}  // namespace ndd::methods
