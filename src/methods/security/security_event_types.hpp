// security-event-types: the catalogue of security event types, as a list or keyed by code.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventTypesParams {
  std::optional<nlohmann::json> objective;  // present and not null: the object form, whatever the value

  static constexpr auto kFields = params::record<SecurityEventTypesParams>(
      "Params", params::field("objective", &SecurityEventTypesParams::objective));
};

// [{category_id, code, name_ru, severity_id}, ...] by code, or {"<code>": item, ...} with
// `objective`. Read from the security database; the same for every admitted caller.
boost::asio::awaitable<frame::MethodResult> security_event_types(frame::RouteContext& ctx,
                                                                      SecurityEventTypesParams params);
// Its route row, "security-event-types".
extern const frame::RouteRow kSecurityEventTypesRoute;

}  // namespace ndd::methods::security
