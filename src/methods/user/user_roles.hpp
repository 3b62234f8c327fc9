// user-roles: the roles of the caller, or of another user for a caller who may see them, keyed
// by vDC id.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

struct UserRolesParams {
  std::optional<std::int32_t> user_id;  // none: the caller
  bool q = false;                       // the member is present, whatever its value

  // Decoded by hand: see read_roles_user_id.
  static Result<UserRolesParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// Without q {"<vdc id>": <largest role id>, ...}; with q {"<vdc id>": [role ids ascending], ...};
// vDC 0 holds the roles without a vDC value.
boost::asio::awaitable<frame::MethodResult> user_roles(frame::RouteContext& ctx, UserRolesParams params);
// Its route row, "user-roles".
extern const frame::RouteRow kUserRolesRoute;

}  // namespace ndd::methods::user
