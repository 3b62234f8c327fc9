// security-event-archive-settings-get: the four settings that steer the archive of the security
// log, each with its built-in default when it has no row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/security/settings.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::security {

// {security_log_archive_enabled, security_log_archive_path, security_log_archive_target_size,
//  security_log_disk_alert_threshold}: enabled only for the exact text "true" (true without a
// row), the path as stored, the two sizes as signed 64-bit decimals (1 GiB when absent or
// unreadable).
nlohmann::json build_archive_settings_view(const db::entities::security::SettingsMap& rows);

// For unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_archive_settings_get(frame::RouteContext& ctx);
// Its route row, "security-event-archive-settings-get".
extern const frame::RouteRow kSecurityEventArchiveSettingsGetRoute;

}  // namespace ndd::methods::security
