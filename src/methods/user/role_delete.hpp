// role-delete: a custom role and everything naming it, for a caller whose grant is unrestricted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct RoleDeleteParams {
  std::int32_t id = 0;  // 1 or more

  static constexpr auto kFields =
      params::record<RoleDeleteParams>("Params", params::field("id", &RoleDeleteParams::id));
  std::optional<std::string> validate() const;
};

// {}. A scoped caller: RoleDeleteAccessDenied; an id below 10000: RoleDeleteFixedRole; no such
// role: RoleDeleteRoleNotFound(id).
boost::asio::awaitable<frame::MethodResult> role_delete(frame::RouteContext& ctx, RoleDeleteParams params);
// Its route row, "role-delete".
extern const frame::RouteRow kRoleDeleteRoute;

}  // namespace ndd::methods::user
