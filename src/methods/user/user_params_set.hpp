// user-params-set: replaces the caller's own free-form parameters with the params object (less
// the envelope's `auth` and `api_version`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::methods::user {

struct UserParamsSetParams {
  nlohmann::json values = nlohmann::json::object();  // always an object

  // Absent or null params: ParamsNoParams; anything but an object: JsonRpcValidationError.
  static Result<UserParamsSetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. No row for the caller: ParamsSetUserNotFound(uid).
boost::asio::awaitable<frame::MethodResult> user_params_set(frame::RouteContext& ctx,
                                                                 UserParamsSetParams params);
// Its route row, "user-params-set".
extern const frame::RouteRow kUserParamsSetRoute;

}  // namespace ndd::methods::user
