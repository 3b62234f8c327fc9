// security-verification-statuses: the display names of the verification run and worker status
// codes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::security {

// The codes a run is reported with, and those a worker is.
inline constexpr int kRunStatusMin = 1;
inline constexpr int kRunStatusMax = 5;
inline constexpr int kWorkerStatusMin = 2;
inline constexpr int kWorkerStatusMax = 7;

// {"verification": {"<code>": name, ...}, "worker": {...}} from security.verification_status; a
// code in both ranges is in both maps, a code in neither is left out.
boost::asio::awaitable<frame::MethodResult> security_verification_statuses(frame::RouteContext& ctx);
// Its route row, "security-verification-statuses".
extern const frame::RouteRow kSecurityVerificationStatusesRoute;

}  // namespace ndd::methods::security
