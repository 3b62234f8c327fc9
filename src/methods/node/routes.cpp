// The node area's routes.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"
#include "methods/node/host_inventory.hpp"
#include "methods/node/node_config_get.hpp"
#include "methods/node/node_config_set.hpp"
#include "methods/node/node_inventory.hpp"
#include "methods/node/node_software_inventory.hpp"

namespace ndd::methods::node {
namespace {

using dispatcher::route;

constexpr dispatcher::RouteRow kRoutes[] = {
    route<&host_inventory>("host-inventory"),
    route<&node_config_get>("node-config-get"),
    route<&node_config_set>("node-config-set"),
    route<&node_inventory>("node-inventory"),
    route<&node_software_inventory>("node-software-inventory"),
};

}  // namespace
}  // namespace ndd::methods::node

std::span<const ndd::dispatcher::RouteRow> ndd::methods::node_routes() noexcept { return node::kRoutes; }
