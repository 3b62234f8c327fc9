// user-role-assign: gives a user a role, for the whole cluster or, for a vDC-scoped role, within
// one vDC; for a caller whose grant is unrestricted, who hands on only rights he holds himself and
// never to himself.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// Shared with user-role-deassign.
struct UserRoleAssignParams {
  std::int32_t user_id = 0;           // 0 or more
  std::int32_t role_id = 0;           // 0 or more
  std::optional<std::int32_t> vdc_id;  // attrs.vdc_id, else the top-level vdc_id; unreadable is absent

  // Decoded by hand: ids as integers or decimal text; "params required", "missing or invalid
  // user_id", "missing or invalid role_id", then the range rule of both ids.
  static Result<UserRoleAssignParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. Refusals: a scoped caller (Authz), a built-in user, the caller himself, no such user, no
// such role, a vDC-scoped role without vdc_id, the role already held at that vDC, and a role that
// would give the user a privilege beyond the caller's own (RoleAssignPrivilegeNotHeld). Every
// write stands together or is rolled back.
boost::asio::awaitable<frame::MethodResult> user_role_assign(frame::RouteContext& ctx,
                                                                  UserRoleAssignParams params);
// Its route row, "user-role-assign".
extern const frame::RouteRow kUserRoleAssignRoute;

}  // namespace ndd::methods::user
