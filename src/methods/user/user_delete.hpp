// user-delete: ends an account in one transaction (sessions, temporary tokens and role
// assignments removed, owned objects handed to account 1, the row made inactive under a changed
// name). Built-in accounts (ids below 10) are never removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserDeleteParams {
  std::int32_t id = 0;  // 0 or more; a JSON integer or decimal text

  static constexpr auto kFields = params::record<UserDeleteParams>(
      "Params", params::field("id", &UserDeleteParams::id, &params::deserialize_i32_from_int_or_string));
  std::optional<std::string> validate() const;
};

// {}. A scoped caller: Authz; ids 0..9: DeleteBuildItUser; no account row: DeleteUserNotFound.
boost::asio::awaitable<frame::MethodResult> user_delete(frame::RouteContext& ctx, UserDeleteParams params);
// Its route row, "user-delete".
extern const frame::RouteRow kUserDeleteRoute;

}  // namespace ndd::methods::user
