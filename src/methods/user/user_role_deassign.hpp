// user-role-deassign: takes a role from a user, outright or, for a vDC-scoped role, within one
// vDC (the role itself goes with its last vDC); for a caller whose grant is unrestricted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "methods/user/user_role_assign.hpp"

namespace ndd::methods::user {

// {}. Params as user-role-assign's. Refusals: a scoped caller (Authz), a built-in user, no such
// user, a vDC-scoped role without vdc_id, no such assignment. Every write stands together or is
// rolled back.
boost::asio::awaitable<frame::MethodResult> user_role_deassign(frame::RouteContext& ctx,
                                                                    UserRoleAssignParams params);
// Its route row, "user-role-deassign".
extern const frame::RouteRow kUserRoleDeassignRoute;

}  // namespace ndd::methods::user
