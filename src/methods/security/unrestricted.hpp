// The security log is for callers whose grant is unrestricted: a caller whose privilege for the
// method is limited to tenants (vDC scopes) may not read, export or count the events of the whole
// cluster.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "dispatcher/route_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::methods::security {

// Passes a caller whose grant for the called method is unrestricted. Any other caller is logged
// at ERROR under `log_target` as "<method>: access denied for uid=<uid>" and gets Authz (-403
// "Access denied").
Result<void, error::DispatcherError> require_unrestricted(const dispatcher::RouteContext& ctx, std::string_view method,
                                                         std::string_view log_target);

}  // namespace ndd::methods::security
