// The auth_security_settings area's routes: the lockout and password policy settings.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/auth_security_settings/auth_security_settings_get.hpp"
#include "methods/auth_security_settings/auth_security_settings_set.hpp"

namespace ndd::methods::auth_security_settings {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kAuthSecuritySettingsGetRoute,
      kAuthSecuritySettingsSetRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::auth_security_settings

std::span<const ndd::frame::RouteRow> ndd::methods::auth_security_settings_routes() noexcept {
  return auth_security_settings::rows();
}
