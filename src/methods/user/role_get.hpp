// role-get: one role in full (its row, privileges and scope attributes), for a caller whose grant
// is unrestricted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct RoleGetParams {
  std::int32_t id = 0;  // 1 or more

  static constexpr auto kFields = params::record<RoleGetParams>("Params", params::field("id", &RoleGetParams::id));
  std::optional<std::string> validate() const;
};

// {created_ts, creator, id, modified_ts, name, privileges, scope_ids}; the two lists ascending.
// A scoped caller: RoleGetAccessDenied; no such role: RoleGetRoleNotFound(id).
boost::asio::awaitable<frame::MethodResult> role_get(frame::RouteContext& ctx, RoleGetParams params);
// Its route row, "role-get".
extern const frame::RouteRow kRoleGetRoute;

}  // namespace ndd::methods::user
