// user-remote-list: the networks a user's requests may come from.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::methods::user {

// Read by hand: RemoteNoUserId, RemoteEmptyUserId or RemoteBadUserId by the params' shape.
struct UserRemoteListParams {
  std::int32_t user_id = 0;

  static Result<UserRemoteListParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// ["<address>/<prefix>", ...] by network; [] for a user without networks. A scoped caller: Authz.
boost::asio::awaitable<frame::MethodResult> user_remote_list(frame::RouteContext& ctx,
                                                                  UserRemoteListParams params);
// Its route row, "user-remote-list".
extern const frame::RouteRow kUserRemoteListRoute;

}  // namespace ndd::methods::user
