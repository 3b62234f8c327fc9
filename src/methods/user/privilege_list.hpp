// privilege-list: the access catalogue, one PrivilegeInfo per privilege keyed by its id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// {"<id>": {category_id, id, methods, name, scope_ids}, ...}: five whole-table reads run side by
// side; the first failing one, in table order, answers. The same for every admitted caller.
boost::asio::awaitable<frame::MethodResult> privilege_list(frame::RouteContext& ctx);
// Its route row, "privilege-list".
extern const frame::RouteRow kPrivilegeListRoute;

}  // namespace ndd::methods::user
