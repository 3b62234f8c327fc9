// user-roles-v2: every role of the caller, or of another user for a caller who may see it, with
// the role's scope attributes and the user's values for them.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

struct UserRolesV2Params {
  std::optional<std::int32_t> user_id;  // none: the caller

  // Decoded by hand: see read_roles_user_id.
  static Result<UserRolesV2Params, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {"<role id>": {"scopes": {"<attr id>": {"ids": [...], "is_global": <no value>}}}, ...}.
boost::asio::awaitable<frame::MethodResult> user_roles_v2(frame::RouteContext& ctx,
                                                               UserRolesV2Params params);
// Its route row, "user-roles-v2".
extern const frame::RouteRow kUserRolesV2Route;

}  // namespace ndd::methods::user
