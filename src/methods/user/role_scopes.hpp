// role-scopes: the scope attributes (not self-referencing) one role is limited by.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct RoleScopesParams {
  std::int32_t id = 0;  // any value; no role answers not found

  static constexpr auto kFields =
      params::record<RoleScopesParams>("Params", params::field("id", &RoleScopesParams::id));
};

// {"<attr id>": ScopeInfo, ...}; no such role: RoleScopesRoleNotFound(id).
boost::asio::awaitable<frame::MethodResult> role_scopes(frame::RouteContext& ctx, RoleScopesParams params);
// Its route row, "role-scopes".
extern const frame::RouteRow kRoleScopesRoute;

}  // namespace ndd::methods::user
