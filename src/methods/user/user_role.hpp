// user-role: the caller's own role assignments, one entry per role and vDC.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// {"UID": <caller>, "authmap": [UserRolesMapRoleInfo with GI_account, ...]}, unscoped roles
// (vDC 0) first, then by vDC and role.
boost::asio::awaitable<frame::MethodResult> user_role(frame::RouteContext& ctx);
// Its route row, "user-role".
extern const frame::RouteRow kUserRoleRoute;

}  // namespace ndd::methods::user
