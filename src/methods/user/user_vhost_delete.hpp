// user-vhost-delete: one virtual host a user's requests may no longer come through.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserVhostDeleteParams {
  std::int32_t user_id = 0;
  std::string vhost;

  static constexpr auto kFields = params::record<UserVhostDeleteParams>(
      "Params",
      params::field("user_id", &UserVhostDeleteParams::user_id, &params::deserialize_i32_from_int_or_string),
      params::field("vhost", &UserVhostDeleteParams::vhost));

  // A name outside 5..512 characters: VhostDeleteBadLength.
  static Result<UserVhostDeleteParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. A scoped caller: Authz; no such row (exact text): VhostDeleteNotFound(user_id, vhost).
boost::asio::awaitable<frame::MethodResult> user_vhost_delete(frame::RouteContext& ctx,
                                                                   UserVhostDeleteParams params);
// Its route row, "user-vhost-delete".
extern const frame::RouteRow kUserVhostDeleteRoute;

}  // namespace ndd::methods::user
