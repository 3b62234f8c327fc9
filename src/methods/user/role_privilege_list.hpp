// role-privilege-list: the privilege ids of every role that has any, keyed by role id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// {"<role id>": [privilege id, ...], ...}, the ids in the order the rows were read.
boost::asio::awaitable<frame::MethodResult> role_privilege_list(frame::RouteContext& ctx);
// Its route row, "role-privilege-list".
extern const frame::RouteRow kRolePrivilegeListRoute;

}  // namespace ndd::methods::user
