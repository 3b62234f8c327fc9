// user-get: one active account by id, for a caller whose grant is unrestricted.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::methods::user {

// Read by hand: the params' shape decides among three errors of the method's own.
struct UserGetParams {
  std::int32_t id = 0;

  // Absent params, a non-object or no `id`: GetNoParamId; null params or a null `id`:
  // GetEmptyParamId; an `id` that is neither a JSON integer nor sign-and-digits text within the
  // 32-bit range: GetBadParamId.
  static Result<UserGetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The account's UserInfo after clearing the locks that have ended; an id with no active account
// is GetUserNotFound. A caller held within scopes is refused with Authz.
boost::asio::awaitable<frame::MethodResult> user_get(frame::RouteContext& ctx, UserGetParams params);
// Its route row, "user-get".
extern const frame::RouteRow kUserGetRoute;

}  // namespace ndd::methods::user
