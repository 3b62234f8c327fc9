#include "dispatcher/router/route_table.hpp"

#include "methods/auth/auth_logout.hpp"
#include "methods/security/security_event_types.hpp"
#include "methods/security/security_verification_statuses.hpp"
#include "methods/user/privilege_list.hpp"
#include "methods/user/privilege_scopes.hpp"
#include "methods/user/role_get.hpp"
#include "methods/user/role_list.hpp"
#include "methods/user/user_get.hpp"
#include "methods/user/user_list.hpp"
#include "methods/vm/vm_list.hpp"
#include "methods/vm/vm_statuses.hpp"

namespace ndd::dispatcher::router {

namespace {

namespace vm = methods::vm;
namespace user = methods::user;
namespace security = methods::security;
namespace auth = methods::auth;

// One line per built method; a catalogued method without a line answers "Method '{}' not found".
constexpr auto kRoutes = sorted_routes(std::array{
    // VM methods
    route<&vm::parse_vm_list_params, &vm::vm_list>("vm-list"),
    route<&vm::parse_vm_statuses_params, &vm::vm_statuses>("vm-statuses"),
    // Tenant, storage and network methods
    // Edge, node and cluster methods
    // Image, user, role and security methods
    route<&user::parse_user_list_params, &user::user_list>("user-list"),
    route<&user::parse_user_get_params, &user::user_get>("user-get"),
    route<&user::parse_role_list_params, &user::role_list>("role-list"),
    route<&user::parse_role_get_params, &user::role_get>("role-get"),
    route<&user::parse_privilege_list_params, &user::privilege_list>("privilege-list"),
    route<&user::parse_privilege_scopes_params, &user::privilege_scopes>("privilege-scopes"),
    route<&security::parse_security_event_types_params, &security::security_event_types>("security-event-types"),
    route<&security::parse_security_verification_statuses_params, &security::security_verification_statuses>(
        "security-verification-statuses"),
    route<&auth::parse_auth_logout_params, &auth::auth_logout>("auth-logout"),
});

}  // namespace

const RouteRow* find_route(std::span<const RouteRow> table, std::string_view name) noexcept {
  const RouteRow probe{name};
  const auto it = std::lower_bound(table.begin(), table.end(), probe, route_before);
  if (it == table.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  return &*it;
}

const RouteRow* find_route(std::string_view name) noexcept { return find_route(kRoutes, name); }

std::span<const RouteRow> route_rows() noexcept { return kRoutes; }

}  // namespace ndd::dispatcher::router
