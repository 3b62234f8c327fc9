// user-vhost-add: one more virtual host a user's requests may come through.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserVhostAddParams {
  std::int32_t user_id = 0;  // a JSON integer or decimal text
  std::string vhost;         // 5 to 512 characters, kept exactly as sent

  static constexpr auto kFields = params::record<UserVhostAddParams>(
      "Params", params::field("user_id", &UserVhostAddParams::user_id, &params::deserialize_i32_from_int_or_string),
      params::field("vhost", &UserVhostAddParams::vhost));

  // A name outside 5..512 characters: VhostAddBadLength.
  static Result<UserVhostAddParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. A scoped caller: Authz; a name the user holds: VhostAddDuplicate(user_id, vhost).
boost::asio::awaitable<frame::MethodResult> user_vhost_add(frame::RouteContext& ctx,
                                                                UserVhostAddParams params);
// Its route row, "user-vhost-add".
extern const frame::RouteRow kUserVhostAddRoute;

// The length rule of a virtual host name, in Unicode characters.
bool is_vhost_length_ok(std::string_view vhost);

}  // namespace ndd::methods::user
