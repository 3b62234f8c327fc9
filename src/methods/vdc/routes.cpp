// The vdc area's routes: the tenant methods and, beside them, the tenant storage methods.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/vdc/vdc_assign_network.hpp"
#include "methods/vdc/vdc_create.hpp"
#include "methods/vdc/vdc_create_volume.hpp"
#include "methods/vdc/vdc_deassign_network.hpp"
#include "methods/vdc/vdc_delete.hpp"
#include "methods/vdc/vdc_list.hpp"
#include "methods/vdc/vdc_list_volumes.hpp"
#include "methods/vdc/vdc_network_addr_limit.hpp"
#include "methods/vdc/vdc_networks.hpp"
#include "methods/vdc/vdc_roles.hpp"
#include "methods/vdc/vdc_set.hpp"
#include "methods/vdc/vdc_storage_enable.hpp"
#include "methods/vdc/vdc_storage_get.hpp"
#include "methods/vdc/vdc_storage_iscsi_configure.hpp"
#include "methods/vdc/vdc_storage_iscsi_get.hpp"
#include "methods/vdc/vdc_storage_list.hpp"
#include "methods/vdc/vdc_volume_delete.hpp"
#include "methods/vdc/vdc_volume_get.hpp"
#include "methods/vdc/vdc_volume_map.hpp"
#include "methods/vdc/vdc_volume_unmap.hpp"

namespace ndd::methods::vdc {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&vdc_create>("vdc-create"),
    route<&vdc_set>("vdc-set"),
    route<&vdc_network_addr_limit>("vdc-network-addr-limit"),
    route<&vdc_list>("vdc-list"),
    route<&vdc_roles>("vdc-roles"),
    route<&vdc_networks>("vdc-networks"),
    route<&vdc_assign_network>("vdc-assign-network"),
    route<&vdc_deassign_network>("vdc-deassign-network"),
    route<&vdc_delete>("vdc-delete"),
    route<&vdc_storage_enable>("vdc-storage-enable"),
    route<&vdc_storage_iscsi_configure>("vdc-storage-iscsi-configure"),
    route<&vdc_create_volume>("vdc-create-volume"),
    route<&vdc_storage_list>("vdc-storage-list"),
    route<&vdc_list_volumes>("vdc-list-volumes"),
    route<&vdc_volume_map>("vdc-volume-map"),
    route<&vdc_volume_unmap>("vdc-volume-unmap"),
    route<&vdc_volume_delete>("vdc-volume-delete"),
    route<&vdc_storage_get>("vdc-storage-get"),
    route<&vdc_storage_iscsi_get>("vdc-storage-iscsi-get"),
    route<&vdc_volume_get>("vdc-volume-get"),
};

}  // namespace
}  // namespace ndd::methods::vdc

namespace ndd::methods {
std::span<const frame::RouteRow> vdc_routes() noexcept { return methods::vdc::kRoutes; }
}  // namespace ndd::methods
