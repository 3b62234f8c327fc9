// user-remote-add: one more network a user's requests may come from.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserRemoteAddParams {
  std::int32_t user_id = 0;  // a JSON integer or decimal text
  std::string remote;        // as the client sent it

  static constexpr auto kFields = params::record<UserRemoteAddParams>(
      "Params", params::field("user_id", &UserRemoteAddParams::user_id, &params::deserialize_i32_from_int_or_string),
      params::field("remote", &UserRemoteAddParams::remote));

  // An array must hold both fields. A remote that is no network: RemoteAddBadCidr; a prefix below
  // 8 (IPv4) or 16 (IPv6): RemoteAddMaskOutOfRange.
  static Result<UserRemoteAddParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. A scoped caller: Authz; a network the user holds: RemoteAddDuplicate(user_id, remote).
boost::asio::awaitable<frame::MethodResult> user_remote_add(frame::RouteContext& ctx,
                                                                 UserRemoteAddParams params);
// Its route row, "user-remote-add".
extern const frame::RouteRow kUserRemoteAddRoute;

}  // namespace ndd::methods::user
