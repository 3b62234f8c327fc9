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

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kVdcCreateRoute,
      kVdcSetRoute,
      kVdcNetworkAddrLimitRoute,
      kVdcListRoute,
      kVdcRolesRoute,
      kVdcNetworksRoute,
      kVdcAssignNetworkRoute,
      kVdcDeassignNetworkRoute,
      kVdcDeleteRoute,
      kVdcStorageEnableRoute,
      kVdcStorageIscsiConfigureRoute,
      kVdcCreateVolumeRoute,
      kVdcStorageListRoute,
      kVdcListVolumesRoute,
      kVdcVolumeMapRoute,
      kVdcVolumeUnmapRoute,
      kVdcVolumeDeleteRoute,
      kVdcStorageGetRoute,
      kVdcStorageIscsiGetRoute,
      kVdcVolumeGetRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::vdc

namespace ndd::methods {
std::span<const frame::RouteRow> vdc_routes() noexcept { return methods::vdc::rows(); }
}  // namespace ndd::methods
