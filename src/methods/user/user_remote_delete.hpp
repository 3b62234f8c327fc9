// user-remote-delete: one network a user's requests may no longer come from.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserRemoteDeleteParams {
  std::int32_t user_id = 0;
  std::string remote;

  static constexpr auto kFields = params::record<UserRemoteDeleteParams>(
      "Params",
      params::field("user_id", &UserRemoteDeleteParams::user_id, &params::deserialize_i32_from_int_or_string),
      params::field("remote", &UserRemoteDeleteParams::remote));

  // As the add; any prefix length passes. A remote that is no network: RemoteDeleteBadCidr.
  static Result<UserRemoteDeleteParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. A scoped caller: Authz; no such row (address and prefix both compared):
// RemoteDeleteNotFound(user_id, remote).
boost::asio::awaitable<frame::MethodResult> user_remote_delete(frame::RouteContext& ctx,
                                                                    UserRemoteDeleteParams params);
// Its route row, "user-remote-delete".
extern const frame::RouteRow kUserRemoteDeleteRoute;

}  // namespace ndd::methods::user
