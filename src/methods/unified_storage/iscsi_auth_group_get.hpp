// iscsi-auth-group-get: one CHAP auth group of a tenant with its credentials' user names and
// whether each has a mutual pair; never a secret.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/unified_storage/iscsi_auth_group_delete.hpp"

namespace ndd::methods::unified_storage {

// Unlike the delete, a key given twice is refused.
using IscsiAuthGroupGetParams = params::RefusingRepeatedKeys<IscsiAuthGroupRefParams>;

// {"id", "name", "secrets": [{"has_mutual", "user"}]} in user order. A tenant the caller is not
// granted: Authz; a group missing or of another tenant: UnknownAuthGroup.
boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_get(frame::RouteContext& ctx,
                                                                      IscsiAuthGroupGetParams params);
// Its route row, "iscsi-auth-group-get".
extern const frame::RouteRow kIscsiAuthGroupGetRoute;

}  // namespace ndd::methods::unified_storage
