// security-event-notify-settings-get: the e-mail notification settings of security events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/security/settings.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::security {

// Keys of security.email_settings.
inline constexpr std::string_view kEmailEnabledKey = "security_log_email_enabled";
inline constexpr std::string_view kEmailRecipientsKey = "security_log_email_recipients";
inline constexpr std::string_view kEmailMinSeverityKey = "security_log_email_min_severity";

// {enabled, min_severity, recipients}: enabled only for the exact text "true"; the recipients a
// JSON array of strings (blanks around it allowed), else []; the severity as stored, else "alert".
nlohmann::json build_notify_settings_view(const db::entities::security::SettingsMap& rows);

// For unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_notify_settings_get(frame::RouteContext& ctx);
// Its route row, "security-event-notify-settings-get".
extern const frame::RouteRow kSecurityEventNotifySettingsGetRoute;

}  // namespace ndd::methods::security
