// security-event-get: one event of the security log by id, with the caller's acknowledgement.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventGetParams {
  std::int64_t id = 0;

  static constexpr auto kFields =
      params::record<SecurityEventGetParams>("Params", params::field("id", &SecurityEventGetParams::id));
};

// The event object; -11202 "Security event not found" without one. Unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_get(frame::RouteContext& ctx,
                                                                    SecurityEventGetParams params);
// Its route row, "security-event-get".
extern const frame::RouteRow kSecurityEventGetRoute;

}  // namespace ndd::methods::security
