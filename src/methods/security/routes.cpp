// The security area's routes: the security event log, its archive, notifications and verification.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/security/security_event_acknowledge.hpp"
#include "methods/security/security_event_archive_export.hpp"
#include "methods/security/security_event_archive_list.hpp"
#include "methods/security/security_event_archive_settings_get.hpp"
#include "methods/security/security_event_archive_settings_set.hpp"
#include "methods/security/security_event_critical_count.hpp"
#include "methods/security/security_event_export.hpp"
#include "methods/security/security_event_get.hpp"
#include "methods/security/security_event_list.hpp"
#include "methods/security/security_event_log_status.hpp"
#include "methods/security/security_event_log_verify.hpp"
#include "methods/security/security_event_notify_settings_get.hpp"
#include "methods/security/security_event_notify_settings_set.hpp"
#include "methods/security/security_event_types.hpp"
#include "methods/security/security_verification_statuses.hpp"

namespace ndd::methods::security {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&security_event_list>("security-event-list"),
    route<&security_event_get>("security-event-get"),
    route<&security_event_acknowledge>("security-event-acknowledge"),
    route<&security_event_critical_count>("security-event-critical-count"),
    route<&security_event_export>("security-event-export"),
    route<&security_event_types>("security-event-types"),
    route<&security_verification_statuses>("security-verification-statuses"),
    route<&security_event_archive_list>("security-event-archive-list"),
    route<&security_event_archive_export>("security-event-archive-export"),
    route<&security_event_archive_settings_get>("security-event-archive-settings-get"),
    route<&security_event_archive_settings_set>("security-event-archive-settings-set"),
    route<&security_event_log_status>("security-event-log-status"),
    route<&security_event_log_verify>("security-event-log-verify"),
    route<&security_event_notify_settings_get>("security-event-notify-settings-get"),
    route<&security_event_notify_settings_set>("security-event-notify-settings-set"),
};

}  // namespace
}  // namespace ndd::methods::security

std::span<const ndd::frame::RouteRow> ndd::methods::security_routes() noexcept { return security::kRoutes; }
