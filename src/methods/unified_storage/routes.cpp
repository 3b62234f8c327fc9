// The unified_storage area's routes: the iSCSI objects of the SAN controllers and the cluster's
// SAN overviews.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/unified_storage/iscsi_auth_group_create.hpp"
#include "methods/unified_storage/iscsi_auth_group_delete.hpp"
#include "methods/unified_storage/iscsi_auth_group_get.hpp"
#include "methods/unified_storage/iscsi_auth_group_list.hpp"
#include "methods/unified_storage/iscsi_auth_group_set.hpp"
#include "methods/unified_storage/iscsi_initiator_group_create.hpp"
#include "methods/unified_storage/iscsi_initiator_group_delete.hpp"
#include "methods/unified_storage/iscsi_initiator_group_get.hpp"
#include "methods/unified_storage/iscsi_initiator_group_list.hpp"
#include "methods/unified_storage/iscsi_initiator_group_set.hpp"
#include "methods/unified_storage/iscsi_target_set_auth.hpp"
#include "methods/unified_storage/cluster_list_volumes.hpp"
#include "methods/unified_storage/cluster_storage_overview.hpp"
#include "methods/unified_storage/iscsi_portal_group_create.hpp"
#include "methods/unified_storage/iscsi_portal_group_delete.hpp"
#include "methods/unified_storage/iscsi_portal_group_get.hpp"
#include "methods/unified_storage/iscsi_portal_group_list.hpp"

namespace ndd::methods::unified_storage {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kIscsiInitiatorGroupCreateRoute,
      kIscsiInitiatorGroupDeleteRoute,
      kIscsiInitiatorGroupGetRoute,
      kIscsiInitiatorGroupSetRoute,
      kIscsiInitiatorGroupListRoute,
      kIscsiAuthGroupCreateRoute,
      kIscsiAuthGroupDeleteRoute,
      kIscsiAuthGroupListRoute,
      kIscsiAuthGroupSetRoute,
      kIscsiAuthGroupGetRoute,
      kIscsiTargetSetAuthRoute,
      kIscsiPortalGroupCreateRoute,
      kIscsiPortalGroupDeleteRoute,
      kIscsiPortalGroupListRoute,
      kIscsiPortalGroupGetRoute,
      kClusterStorageOverviewRoute,
      kClusterListVolumesRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::unified_storage

namespace ndd::methods {
std::span<const frame::RouteRow> unified_storage_routes() noexcept { return methods::unified_storage::rows(); }
}  // namespace ndd::methods
