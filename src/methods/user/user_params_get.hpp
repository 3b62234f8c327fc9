// user-params-get: the caller's own free-form parameters, as stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// The stored value, or null before the first user-params-set. No row for the caller:
// ParamsUserNotFound(uid).
boost::asio::awaitable<frame::MethodResult> user_params_get(frame::RouteContext& ctx);
// Its route row, "user-params-get".
extern const frame::RouteRow kUserParamsGetRoute;

}  // namespace ndd::methods::user
