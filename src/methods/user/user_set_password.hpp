// user-set-password: a user sets the own password, a holder of privilege 7208 another user's, a
// temporary-token session its holder's. The new password meets the policy, is stored as a bcrypt
// hash, and every session of the account ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

// The privilege that lets a caller set another account's password.
inline constexpr std::int32_t SET_OTHER_PASSWORD_PRIVILEGE = 7208;

struct UserSetPasswordParams {
  std::optional<std::int32_t> id;  // none: the caller's own account
  std::string password;            // never logged

  static constexpr auto kFields = params::record<UserSetPasswordParams>(
      "Params",
      params::field("id", &UserSetPasswordParams::id, &params::deserialize_opt_i32_from_number_or_string),
      params::field("password", &UserSetPasswordParams::password));

  // A password that is empty, holds white space or a NUL byte, or is longer than bcrypt reads (72
  // bytes) is SetPasswordBadPassword.
  static Result<UserSetPasswordParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

enum class PasswordChangeKind { SelfService, Administrative, TemporaryToken };

boost::asio::awaitable<frame::MethodResult> user_set_password(frame::RouteContext& ctx,
                                                                   UserSetPasswordParams params);
// Its route row, "user-set-password".
extern const frame::RouteRow kUserSetPasswordRoute;

}  // namespace ndd::methods::user
