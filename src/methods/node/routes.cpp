// The node area's routes.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"
#include "methods/node/host_inventory.hpp"
#include "methods/node/node_config_get.hpp"
#include "methods/node/node_config_map.hpp"
#include "methods/node/node_config_set.hpp"
#include "methods/node/node_cpu_cores.hpp"
#include "methods/node/node_hw_list.hpp"
#include "methods/node/node_inventory.hpp"
#include "methods/node/node_list.hpp"
#include "methods/node/node_perfdata.hpp"
#include "methods/node/node_software.hpp"
#include "methods/node/node_software_inventory.hpp"
#include "methods/node/portgroup_list.hpp"

namespace ndd::methods::node {
namespace {

using dispatcher::route;

constexpr dispatcher::RouteRow kRoutes[] = {
    route<&host_inventory>("host-inventory"),
    route<&node_config_get>("node-config-get"),
    route<&node_config_map>("node-config-map"),
    route<&node_config_set>("node-config-set"),
    route<&node_cpu_cores>("node-cpu-cores"),
    route<&node_hw_list>("node-hw-list"),
    route<&node_inventory>("node-inventory"),
    route<&node_list>("node-list"),
    route<&node_perfdata>("node-perfdata"),
    route<&node_software>("node-software"),
    route<&node_software_inventory>("node-software-inventory"),
    route<&portgroup_list>("portgroup-list"),
};

}  // namespace
}  // namespace ndd::methods::node

std::span<const ndd::dispatcher::RouteRow> ndd::methods::node_routes() noexcept { return node::kRoutes; }
