// security-event-log-status: one verification run of the log's hash chain (the one named, or
// the latest), with the live progress of a run this instance is carrying out.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventLogStatusParams {
  std::optional<std::int64_t> verification_id;  // absent: the latest run
  std::optional<bool> details;                  // true: the workers of a running run

  // By position at least one element, while the text of an empty array counts both fields.
  static constexpr auto kFields = params::record<SecurityEventLogStatusParams>(
      "Params", params::field("verification_id", &SecurityEventLogStatusParams::verification_id),
      params::field("details", &SecurityEventLogStatusParams::details)).positional_at_least(1);
};

// {"status": 1} without such a run; else {broken_id, checked_records, chunk_size, completed_ts,
// initiator, num_workers, progress_pct, started_ts, status, total_records, verification_id} and,
// with `details` on a running run, `workers`. For unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_log_status(frame::RouteContext& ctx,
                                                                           SecurityEventLogStatusParams params);
// Its route row, "security-event-log-status".
extern const frame::RouteRow kSecurityEventLogStatusRoute;

}  // namespace ndd::methods::security
