// security-event-acknowledge: marks events as acknowledged by the caller (one row per user and
// event); without ids, every critical event the caller has not acknowledged yet.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventAcknowledgeParams {
  std::optional<std::vector<std::int64_t>> event_ids;  // absent, null or empty: the critical ones

  static constexpr auto kFields = params::record<SecurityEventAcknowledgeParams>(
      "Params", params::field("event_ids", &SecurityEventAcknowledgeParams::event_ids));
};

// {acknowledged: rows inserted by this call}. A failed insert is -24000 with the database text and
// leaves none of this call's rows.
boost::asio::awaitable<frame::MethodResult> security_event_acknowledge(frame::RouteContext& ctx,
                                                                            SecurityEventAcknowledgeParams params);
// Its route row, "security-event-acknowledge".
extern const frame::RouteRow kSecurityEventAcknowledgeRoute;

}  // namespace ndd::methods::security
