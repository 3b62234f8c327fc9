// iscsi-auth-group-list: a tenant's CHAP auth groups with the number of their credentials, read
// from the database; never a user name or a secret.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/unified_storage/iscsi_initiator_group_list.hpp"

namespace ndd::methods::unified_storage {

using IscsiAuthGroupListParams = IscsiGroupListParams;

// Items {"id", "name", "users_count"} by ascending id. A tenant the caller is not granted: Authz.
boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_list(frame::RouteContext& ctx,
                                                                       IscsiAuthGroupListParams params);
// Its route row, "iscsi-auth-group-list".
extern const frame::RouteRow kIscsiAuthGroupListRoute;

}  // namespace ndd::methods::unified_storage
