// user-params-get: the caller's own free-form parameters, as stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "dispatcher/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct UserParamsGetParams {
  static constexpr auto kFields = params::record<UserParamsGetParams>("Params");
};

Result<UserParamsGetParams, error::DispatcherError> parse_user_params_get_params(
    const jsonrpc::JsonRpcRequest& request);

// The stored value, or null before the first user-params-set. No row for the caller:
// ParamsUserNotFound(uid).
boost::asio::awaitable<dispatcher::MethodResult> user_params_get(dispatcher::RouteContext& ctx);

}  // namespace ndd::methods::user
