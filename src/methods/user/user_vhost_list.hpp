// user-vhost-list: the virtual hosts a user's requests may come through.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::methods::user {

// Read by hand: VhostNoUserId, VhostEmptyUserId or VhostBadUserId by the params' shape.
struct UserVhostListParams {
  std::int32_t user_id = 0;

  static Result<UserVhostListParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The names in the database's text order; [] for a user without names. A scoped caller: Authz.
boost::asio::awaitable<frame::MethodResult> user_vhost_list(frame::RouteContext& ctx,
                                                                 UserVhostListParams params);
// Its route row, "user-vhost-list".
extern const frame::RouteRow kUserVhostListRoute;

}  // namespace ndd::methods::user
