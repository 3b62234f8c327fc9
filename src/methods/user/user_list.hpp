// user-list: every active account, keyed by id, for a caller whose grant is unrestricted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// {"<id>": UserInfo, ...} of the active accounts, after clearing the locks that have ended.
// A caller held within scopes is refused with Authz.
boost::asio::awaitable<frame::MethodResult> user_list(frame::RouteContext& ctx);
// Its route row, "user-list".
extern const frame::RouteRow kUserListRoute;

}  // namespace ndd::methods::user
