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

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  // The entries are copied from constants defined in other source files, and C++ leaves the order
  // of dynamic initialization between files open. Inside the function the copy waits for the first
  // call, which should therefore come after static start-up; later calls reuse the same array, and
  // concurrent first calls still build it once. A new method needs its header included above and
  // its row listed here, or the table will not contain it.
  static const frame::RouteRow kRoutes[] = {
      // Accounts
      kUserListRoute,
      kUserGetRoute,
      kUserCreateRoute,
      kUserDeleteRoute,
      kUserSetPasswordRoute,
      kUserUnlockRoute,
      kUserParamsGetRoute,
      kUserParamsSetRoute,
      kUserRemoteAddRoute,
      kUserRemoteDeleteRoute,
      kUserRemoteListRoute,
      kUserVhostAddRoute,
      kUserVhostDeleteRoute,
      kUserVhostListRoute,
      // Roles and privileges
      kRoleListRoute,
      kRoleGetRoute,
      kPrivilegeListRoute,
      kPrivilegeScopesRoute,
      kRoleCreateRoute,
      kRoleDeleteRoute,
      kRoleScopesRoute,
      kRoleSetRoute,
      kRolePrivilegeListRoute,
      kPrivilegeCategoriesRoute,
      kUserRoleRoute,
      kUserRolesV2Route,
      kUserRolesRoute,
      kUserRolesMapRoute,
      kUserRoleAssignRoute,
      kUserRoleDeassignRoute,
  };
  // The span is a pointer and a length taken from the array, so a new entry needs no count to be
  // updated. Static storage keeps the view valid after the return.
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::user

// The way out of this file for the table, since rows() sits in an unnamed namespace. Both
// functions are noexcept, so an exception while the array is being built would end the program
// instead of reaching the caller.
std::span<const ndd::frame::RouteRow> ndd::methods::user_routes() noexcept { return user::rows(); }
