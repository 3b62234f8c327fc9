// Every built method: its wire name, its decoder and its handler, in one list. The route table
// makes its rows from it, and the parameter fuzzer its decoders, so a method is added once, here.
#pragma once

#include <array>
#include <string_view>

#include "methods/auth/auth_logout.hpp"
#include "methods/auth_security_settings/auth_security_settings_get.hpp"
#include "methods/auth_security_settings/auth_security_settings_set.hpp"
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
#include "methods/vm/vm_list.hpp"
#include "methods/vm/vm_statuses.hpp"

namespace ndd::router {

// `make.template operator()<&parse, &handler>(name)` once per method; the array of what it gives.
template <class Make>
constexpr auto route_list(Make make) {
  namespace vm = methods::vm;
  namespace user = methods::user;
  namespace security = methods::security;
  namespace auth = methods::auth;
  namespace auth_settings = methods::auth_security_settings;
  return std::array{
      // VM methods
      make.template operator()<&vm::parse_vm_list_params, &vm::vm_list>("vm-list"),
      make.template operator()<&vm::parse_vm_statuses_params, &vm::vm_statuses>("vm-statuses"),
      // Tenant, storage and network methods
      // Edge, node and cluster methods
      // User methods
      make.template operator()<&user::parse_user_list_params, &user::user_list>("user-list"),
      make.template operator()<&user::parse_user_get_params, &user::user_get>("user-get"),
      make.template operator()<&user::parse_user_create_params, &user::user_create>("user-create"),
      make.template operator()<&user::parse_user_delete_params, &user::user_delete>("user-delete"),
      make.template operator()<&user::parse_user_set_password_params, &user::user_set_password>("user-set-password"),
      make.template operator()<&user::parse_user_unlock_params, &user::user_unlock>("user-unlock"),
      make.template operator()<&user::parse_user_params_get_params, &user::user_params_get>("user-params-get"),
      make.template operator()<&user::parse_user_params_set_params, &user::user_params_set>("user-params-set"),
      make.template operator()<&user::parse_user_remote_add_params, &user::user_remote_add>("user-remote-add"),
      make.template operator()<&user::parse_user_remote_delete_params, &user::user_remote_delete>("user-remote-delete"),
      make.template operator()<&user::parse_user_remote_list_params, &user::user_remote_list>("user-remote-list"),
      make.template operator()<&user::parse_user_vhost_add_params, &user::user_vhost_add>("user-vhost-add"),
      make.template operator()<&user::parse_user_vhost_delete_params, &user::user_vhost_delete>("user-vhost-delete"),
      make.template operator()<&user::parse_user_vhost_list_params, &user::user_vhost_list>("user-vhost-list"),
      // Role and privilege methods
      make.template operator()<&user::parse_role_list_params, &user::role_list>("role-list"),
      make.template operator()<&user::parse_role_get_params, &user::role_get>("role-get"),
      make.template operator()<&user::parse_privilege_list_params, &user::privilege_list>("privilege-list"),
      make.template operator()<&user::parse_privilege_scopes_params, &user::privilege_scopes>("privilege-scopes"),
      make.template operator()<&user::parse_role_create_params, &user::role_create>("role-create"),
      make.template operator()<&user::parse_role_delete_params, &user::role_delete>("role-delete"),
      make.template operator()<&user::parse_role_scopes_params, &user::role_scopes>("role-scopes"),
      make.template operator()<&user::parse_role_set_params, &user::role_set>("role-set"),
      make.template operator()<&user::parse_role_privilege_list_params, &user::role_privilege_list>(
          "role-privilege-list"),
      make.template operator()<&user::parse_privilege_categories_params, &user::privilege_categories>(
          "privilege-categories"),
      make.template operator()<&user::parse_user_role_params, &user::user_role>("user-role"),
      make.template operator()<&user::parse_user_roles_v2_params, &user::user_roles_v2>("user-roles-v2"),
      make.template operator()<&user::parse_user_roles_params, &user::user_roles>("user-roles"),
      make.template operator()<&user::parse_user_roles_map_params, &user::user_roles_map>("user-roles-map"),
      make.template operator()<&user::parse_user_role_assign_params, &user::user_role_assign>("user-role-assign"),
      make.template operator()<&user::parse_user_role_assign_params, &user::user_role_deassign>(
          "user-role-deassign"),
      // Security log methods
      make.template operator()<&security::parse_security_event_list_params, &security::security_event_list>(
          "security-event-list"),
      make.template operator()<&security::parse_security_event_get_params, &security::security_event_get>(
          "security-event-get"),
      make.template operator()<&security::parse_security_event_acknowledge_params,
                               &security::security_event_acknowledge>("security-event-acknowledge"),
      make.template operator()<&security::parse_security_event_critical_count_params,
                               &security::security_event_critical_count>("security-event-critical-count"),
      make.template operator()<&security::parse_security_event_export_params, &security::security_event_export>(
          "security-event-export"),
      make.template operator()<&security::parse_security_event_types_params, &security::security_event_types>(
          "security-event-types"),
      make.template operator()<&security::parse_security_verification_statuses_params,
                               &security::security_verification_statuses>("security-verification-statuses"),
      make.template operator()<&security::parse_security_event_archive_list_params,
                               &security::security_event_archive_list>("security-event-archive-list"),
      make.template operator()<&security::parse_security_event_archive_export_params,
                               &security::security_event_archive_export>("security-event-archive-export"),
      make.template operator()<&security::parse_security_event_archive_settings_get_params,
                               &security::security_event_archive_settings_get>("security-event-archive-settings-get"),
      make.template operator()<&security::parse_security_event_archive_settings_set_params,
                               &security::security_event_archive_settings_set>("security-event-archive-settings-set"),
      make.template operator()<&security::parse_security_event_log_status_params,
                               &security::security_event_log_status>("security-event-log-status"),
      make.template operator()<&security::parse_security_event_log_verify_params,
                               &security::security_event_log_verify>("security-event-log-verify"),
      make.template operator()<&security::parse_security_event_notify_settings_get_params,
                               &security::security_event_notify_settings_get>("security-event-notify-settings-get"),
      make.template operator()<&security::parse_security_event_notify_settings_set_params,
                               &security::security_event_notify_settings_set>("security-event-notify-settings-set"),
      // Authentication methods
      make.template operator()<&auth::parse_auth_logout_params, &auth::auth_logout>("auth-logout"),
      make.template operator()<&auth_settings::parse_auth_security_settings_get_params,
                               &auth_settings::auth_security_settings_get>("auth-security-settings-get"),
      make.template operator()<&auth_settings::parse_auth_security_settings_set_params,
                               &auth_settings::auth_security_settings_set>("auth-security-settings-set"),
  };
}

}  // namespace ndd::router
