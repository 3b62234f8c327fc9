// privilege-categories: every privilege category's name, keyed by its id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "dispatcher/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct PrivilegeCategoriesParams {
  static constexpr auto kFields = params::record<PrivilegeCategoriesParams>("Params");
};

Result<PrivilegeCategoriesParams, error::DispatcherError> parse_privilege_categories_params(
    const jsonrpc::JsonRpcRequest& request);

// {"<category id>": "<name>", ...}
boost::asio::awaitable<dispatcher::MethodResult> privilege_categories(dispatcher::RouteContext& ctx);

}  // namespace ndd::methods::user
