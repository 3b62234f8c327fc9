// security-event-notify-settings-set: changes any of the three e-mail notification settings in
// one transaction, records the change (old and new values) in the security log and answers the
// settings view read back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventNotifySettingsSetParams {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> recipients;  // e-mail addresses
  std::optional<std::string> min_severity;             // a severity code

  static constexpr auto kFields = params::record<SecurityEventNotifySettingsSetParams>(
      "Params", params::field("enabled", &SecurityEventNotifySettingsSetParams::enabled),
      params::field("recipients", &SecurityEventNotifySettingsSetParams::recipients),
      params::field("min_severity", &SecurityEventNotifySettingsSetParams::min_severity)).positional_in_full();
  // The first recipient that is not an e-mail address.
  std::optional<std::string> validate() const;
};

// For unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_notify_settings_set(
    frame::RouteContext& ctx, SecurityEventNotifySettingsSetParams params);
// Its route row, "security-event-notify-settings-set".
extern const frame::RouteRow kSecurityEventNotifySettingsSetRoute;

}  // namespace ndd::methods::security
