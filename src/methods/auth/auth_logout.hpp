// auth-logout: ends the caller's own sessions. The router runs it without the permission check,
// so a user without any role can still log out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::auth {

struct AuthLogoutParams {
  bool all = false;  // every session of the caller, not only the one this request presented

  static constexpr auto kFields =
      params::record<AuthLogoutParams>("Params", params::defaulted("all", &AuthLogoutParams::all));
};

// Deletes the presented session (only when it is the caller's), or with `all` every session of
// the caller's uid; a request without a session cookie deletes nothing. Answers {"result": true}.
// A failed delete is a DatabaseError (masked for the client).
boost::asio::awaitable<frame::MethodResult> auth_logout(frame::RouteContext& ctx, AuthLogoutParams params);
// Its route row, "auth-logout".
extern const frame::RouteRow kAuthLogoutRoute;

}  // namespace ndd::methods::auth
