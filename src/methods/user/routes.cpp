// The user area's routes: accounts, their networks and AMQP names, roles and privileges.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/user/privilege_categories.hpp"
#include "methods/user/privilege_list.hpp"
#include "methods/user/privilege_scopes.hpp"
#include "methods/user/role_create.hpp"
#include "methods/user/role_delete.hpp"
#include "methods/user/role_get.hpp"
#include "methods/user/role_list.hpp"
#include "methods/user/role_privilege_list.hpp"
#include "methods/user/role_scopes.hpp"
#include "methods/user/role_set.hpp"
#include "methods/user/user_create.hpp"
#include "methods/user/user_delete.hpp"
#include "methods/user/user_get.hpp"
#include "methods/user/user_list.hpp"
#include "methods/user/user_params_get.hpp"
#include "methods/user/user_params_set.hpp"
#include "methods/user/user_remote_add.hpp"
#include "methods/user/user_remote_delete.hpp"
#include "methods/user/user_remote_list.hpp"
#include "methods/user/user_role.hpp"
#include "methods/user/user_role_assign.hpp"
#include "methods/user/user_role_deassign.hpp"
#include "methods/user/user_roles.hpp"
#include "methods/user/user_roles_map.hpp"
#include "methods/user/user_roles_v2.hpp"
#include "methods/user/user_set_password.hpp"
#include "methods/user/user_unlock.hpp"
#include "methods/user/user_vhost_add.hpp"
#include "methods/user/user_vhost_delete.hpp"
#include "methods/user/user_vhost_list.hpp"

namespace ndd::methods::user {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    // Accounts
    route<&user_list>("user-list"),
    route<&user_get>("user-get"),
    route<&user_create>("user-create"),
    route<&user_delete>("user-delete"),
    route<&user_set_password>("user-set-password"),
    route<&user_unlock>("user-unlock"),
    route<&user_params_get>("user-params-get"),
    route<&user_params_set>("user-params-set"),
    route<&user_remote_add>("user-remote-add"),
    route<&user_remote_delete>("user-remote-delete"),
    route<&user_remote_list>("user-remote-list"),
    route<&user_vhost_add>("user-vhost-add"),
    route<&user_vhost_delete>("user-vhost-delete"),
    route<&user_vhost_list>("user-vhost-list"),
    // Roles and privileges
    route<&role_list>("role-list"),
    route<&role_get>("role-get"),
    route<&privilege_list>("privilege-list"),
    route<&privilege_scopes>("privilege-scopes"),
    route<&role_create>("role-create"),
    route<&role_delete>("role-delete"),
    route<&role_scopes>("role-scopes"),
    route<&role_set>("role-set"),
    route<&role_privilege_list>("role-privilege-list"),
    route<&privilege_categories>("privilege-categories"),
    route<&user_role>("user-role"),
    route<&user_roles_v2>("user-roles-v2"),
    route<&user_roles>("user-roles"),
    route<&user_roles_map>("user-roles-map"),
    route<&user_role_assign>("user-role-assign"),
    route<&user_role_deassign>("user-role-deassign"),
};

}  // namespace
}  // namespace ndd::methods::user

std::span<const ndd::frame::RouteRow> ndd::methods::user_routes() noexcept { return user::kRoutes; }
