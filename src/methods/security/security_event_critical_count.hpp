// security-event-critical-count: how many critical events the caller has not acknowledged, and
// the newest of them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventCriticalCountParams {
  static constexpr auto kFields = params::record<SecurityEventCriticalCountParams>("Params");
};

// {count, latest_id (null when none)}; for unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_critical_count(frame::RouteContext& ctx,
                                                                               SecurityEventCriticalCountParams params);
// Its route row, "security-event-critical-count".
extern const frame::RouteRow kSecurityEventCriticalCountRoute;

}  // namespace ndd::methods::security
