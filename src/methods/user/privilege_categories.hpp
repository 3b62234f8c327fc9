// privilege-categories: every privilege category's name, keyed by its id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// {"<category id>": "<name>", ...}
boost::asio::awaitable<frame::MethodResult> privilege_categories(frame::RouteContext& ctx);
// Its route row, "privilege-categories".
extern const frame::RouteRow kPrivilegeCategoriesRoute;

}  // namespace ndd::methods::user
