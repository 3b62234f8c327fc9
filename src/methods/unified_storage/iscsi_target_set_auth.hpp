// iscsi-target-set-auth: the tenant's iSCSI target is put under one of the tenant's CHAP auth
// groups. The SAN controller of the tenant's pool is asked to do it; its reply, through the SAN
// reply area, records the binding and answers the client. A target already under the group
// answers {} at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/unified_storage/iscsi_auth_group_delete.hpp"

namespace ndd::methods::unified_storage {

// Unlike the delete, a key given twice is refused.
using IscsiTargetSetAuthParams = params::RefusingRepeatedKeys<IscsiAuthGroupRefParams>;

boost::asio::awaitable<frame::MethodResult> iscsi_target_set_auth(frame::RouteContext& ctx,
                                                                       IscsiTargetSetAuthParams params);
// Its route row, "iscsi-target-set-auth".
extern const frame::RouteRow kIscsiTargetSetAuthRoute;

}  // namespace ndd::methods::unified_storage
