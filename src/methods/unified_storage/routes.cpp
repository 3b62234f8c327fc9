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

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&iscsi_initiator_group_create>("iscsi-initiator-group-create"),
    route<&iscsi_initiator_group_delete>("iscsi-initiator-group-delete"),
    route<&iscsi_initiator_group_get>("iscsi-initiator-group-get"),
    route<&iscsi_initiator_group_set>("iscsi-initiator-group-set"),
    route<&iscsi_initiator_group_list>("iscsi-initiator-group-list"),
    route<&iscsi_auth_group_create>("iscsi-auth-group-create"),
    route<&iscsi_auth_group_delete>("iscsi-auth-group-delete"),
    route<&iscsi_auth_group_list>("iscsi-auth-group-list"),
    route<&iscsi_auth_group_set>("iscsi-auth-group-set"),
    route<&iscsi_auth_group_get>("iscsi-auth-group-get"),
    route<&iscsi_target_set_auth>("iscsi-target-set-auth"),
    route<&iscsi_portal_group_create>("iscsi-portal-group-create"),
    route<&iscsi_portal_group_delete>("iscsi-portal-group-delete"),
    route<&iscsi_portal_group_list>("iscsi-portal-group-list"),
    route<&iscsi_portal_group_get>("iscsi-portal-group-get"),
    route<&cluster_storage_overview>("cluster-storage-overview"),
    route<&cluster_list_volumes>("cluster-list-volumes"),
};

}  // namespace
}  // namespace ndd::methods::unified_storage

namespace ndd::methods {
std::span<const frame::RouteRow> unified_storage_routes() noexcept { return methods::unified_storage::kRoutes; }
}  // namespace ndd::methods
