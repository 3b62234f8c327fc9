// The auth_security_settings area's routes: the lockout and password policy settings.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/auth_security_settings/auth_security_settings_get.hpp"
#include "methods/auth_security_settings/auth_security_settings_set.hpp"

namespace ndd::methods::auth_security_settings {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&auth_security_settings_get>("auth-security-settings-get"),
    route<&auth_security_settings_set>("auth-security-settings-set"),
};

}  // namespace
}  // namespace ndd::methods::auth_security_settings

std::span<const ndd::frame::RouteRow> ndd::methods::auth_security_settings_routes() noexcept {
  return auth_security_settings::kRoutes;
}
