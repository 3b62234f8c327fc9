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

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  // A local static is filled on the first call, and C++ makes that safe when several threads
  // arrive at once. The rows are constants defined in other source files, and the order in which
  // files initialise their globals is not fixed, so a namespace-scope array could copy rows that
  // are not built yet. A new method is reachable through this list only once its row stands here.
  static const frame::RouteRow kRoutes[] = {
      kSecurityEventListRoute,
      kSecurityEventGetRoute,
      kSecurityEventAcknowledgeRoute,
      kSecurityEventCriticalCountRoute,
      kSecurityEventExportRoute,
      kSecurityEventTypesRoute,
      kSecurityVerificationStatusesRoute,
      kSecurityEventArchiveListRoute,
      kSecurityEventArchiveExportRoute,
      kSecurityEventArchiveSettingsGetRoute,
      kSecurityEventArchiveSettingsSetRoute,
      kSecurityEventLogStatusRoute,
      kSecurityEventLogVerifyRoute,
      kSecurityEventNotifySettingsGetRoute,
      kSecurityEventNotifySettingsSetRoute,
  };
  // The span points into the static array, so it stays valid after the return, and its length
  // follows the array.
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::security

// Defined by its qualified name outside the area's namespace; the rows stay private to this source
// file.
std::span<const ndd::frame::RouteRow> ndd::methods::security_routes() noexcept { return security::rows(); }
