// The node area's routes.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"
#include "methods/node/host_inventory.hpp"
#include "methods/node/node_config_get.hpp"
#include "methods/node/node_config_set.hpp"
#include "methods/node/node_inventory.hpp"
#include "methods/node/node_software_inventory.hpp"
#include "methods/node/pd_info.hpp"
#include "methods/node/pd_led.hpp"
#include "methods/node/pd_list.hpp"
#include "methods/node/pd_pools_status.hpp"
#include "methods/node/pd_replace.hpp"
#include "methods/node/pd_spare.hpp"
#include "methods/node/pd_status_map.hpp"
#include "methods/node/pd_unspare.hpp"
#include "methods/node/pd_unuse.hpp"
#include "methods/node/pd_use.hpp"

namespace ndd::methods::node {
namespace {

using dispatcher::route;

constexpr dispatcher::RouteRow kRoutes[] = {
    route<&host_inventory>("host-inventory"),
    route<&node_config_get>("node-config-get"),
    route<&node_config_set>("node-config-set"),
    route<&node_inventory>("node-inventory"),
    route<&node_software_inventory>("node-software-inventory"),
    route<&pd_info>("pd-info"),
    route<&pd_led>("pd-led"),
    route<&pd_list>("pd-list"),
    route<&pd_pools_status>("pd-pools-status"),
    route<&pd_replace>("pd-replace"),
    route<&pd_spare>("pd-spare"),
    route<&pd_status_map>("pd-status-map"),
    route<&pd_unspare>("pd-unspare"),
    route<&pd_unuse>("pd-unuse"),
    route<&pd_use>("pd-use"),
};

}  // namespace
}  // namespace ndd::methods::node

std::span<const ndd::dispatcher::RouteRow> ndd::methods::node_routes() noexcept { return node::kRoutes; }
