// user-create: a new account with a login name and an optional full name; no password yet, and
// its owner must set one (must_change_password).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserCreateParams {
  std::string name;                 // 4 to 41 of A-Z, a-z, ',', '_', '-'
  std::optional<std::string> fullname;

  // The array form names both fields; the full name may be null but not left out.
  static constexpr auto kFields =
      params::record<UserCreateParams>("Params", params::field("name", &UserCreateParams::name),
                                       params::field("fullname", &UserCreateParams::fullname))
          .positional_in_full();

  // An object by key or an array of exactly two elements; a name outside the pattern is
  // CreateBadName.
  static Result<UserCreateParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {"id": <new id>}. A scoped caller: Authz; a taken name: CreateUserExists(name).
boost::asio::awaitable<frame::MethodResult> user_create(frame::RouteContext& ctx, UserCreateParams params);
// Its route row, "user-create".
extern const frame::RouteRow kUserCreateRoute;

}  // namespace ndd::methods::user
