// user-create: a new account with a login name and an optional full name; no password yet, and
// its owner must set one (must_change_password).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "dispatcher/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserCreateParams {
  std::string name;                 // 4 to 41 of A-Z, a-z, ',', '_', '-'
  std::optional<std::string> fullname;

  static constexpr auto kFields = params::record<UserCreateParams>(
      "Params", params::field("name", &UserCreateParams::name), params::field("fullname", &UserCreateParams::fullname));
};

// An object by key or an array of exactly two elements; a name outside the pattern is
// CreateBadName.
Result<UserCreateParams, error::DispatcherError> parse_user_create_params(const jsonrpc::JsonRpcRequest& request);

// {"id": <new id>}. A scoped caller: Authz; a taken name: CreateUserExists(name).
boost::asio::awaitable<dispatcher::MethodResult> user_create(dispatcher::RouteContext& ctx, UserCreateParams params);

}  // namespace ndd::methods::user
