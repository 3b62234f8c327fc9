// The node area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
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
#include "methods/node/portgroup_list.hpp"

namespace ndd::methods::node {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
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
    route<&portgroup_list>("portgroup-list"),
};

}  // namespace
}  // namespace ndd::methods::node

std::span<const ndd::frame::RouteRow> ndd::methods::node_routes() noexcept { return node::kRoutes; }
