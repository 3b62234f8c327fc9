// security-event-log-verify: starts a verification run of the whole hash chain and answers at
// once with the run's id and plan; security-event-log-status follows it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::security {

// {chunk_size, num_workers, status 2, total_records, verification_id}; for an empty log status 3,
// zeros and a null id (no run). -11201 while a run is open. For unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_log_verify(frame::RouteContext& ctx);
// Its route row, "security-event-log-verify".
extern const frame::RouteRow kSecurityEventLogVerifyRoute;

}  // namespace ndd::methods::security
