// user-unlock: clears the lockout state of one active account at once, whether or not its lock
// has ended.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserUnlockParams {
  std::int32_t id = 0;  // a JSON integer only

  static constexpr auto kFields =
      params::record<UserUnlockParams>("Params", params::field("id", &UserUnlockParams::id));
};

// {"id": <id>}. A scoped caller: Authz; no active account: UnlockUserNotFound.
boost::asio::awaitable<frame::MethodResult> user_unlock(frame::RouteContext& ctx, UserUnlockParams params);
// Its route row, "user-unlock".
extern const frame::RouteRow kUserUnlockRoute;

}  // namespace ndd::methods::user
