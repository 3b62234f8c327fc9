// Every built method: its wire name, its decoder and its handler, in one list. The route table
// makes its rows from it, and the parameter fuzzer its decoders, so a method is added once, here.
#pragma once

#include <array>
#include <string_view>

#include "methods/auth/auth_logout.hpp"
#include "methods/auth_security_settings/auth_security_settings_get.hpp"
#include "methods/auth_security_settings/auth_security_settings_set.hpp"
#include "methods/security/security_event_archive_export.hpp"
#include "methods/security/security_event_archive_list.hpp"
#include "methods/security/security_event_archive_settings_get.hpp"
#include "methods/security/security_event_archive_settings_set.hpp"
#include "methods/security/security_event_log_status.hpp"
#include "methods/security/security_event_log_verify.hpp"
#include "methods/security/security_event_notify_settings_get.hpp"
#include "methods/security/security_event_notify_settings_set.hpp"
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

// `make.template operator()<&parse, &handler>(name)` once per method; the array of what it gives.
template <class Make>
constexpr auto route_list(Make make) {
  namespace vm = methods::vm;
  namespace user = methods::user;
  namespace security = methods::security;
  namespace auth = methods::auth;
  namespace auth_settings = methods::auth_security_settings;
  // Each entry hands its decoder and handler to `make` as template arguments and the wire name as
  // an ordinary one: for "vm-list" these are &vm::parse_vm_list_params and &vm::vm_list. `make`
  // has a dependent type, so the word `template` is needed before operator() for the call to
  // parse. The array's element type and length are deduced from the entries, so `make` must return
  // the same type for every pair, or the deduction fails to compile; a new entry changes the
  // length by itself. Entries stand by subject, not by name ("vm-list" precedes "user-list"), so a
  // binary search by name needs them sorted first.
  return std::array{
      // VM methods
      make.template operator()<&vm::parse_vm_list_params, &vm::vm_list>("vm-list"),
      make.template operator()<&vm::parse_vm_statuses_params, &vm::vm_statuses>("vm-statuses"),
      // Tenant, storage and network methods
      // Edge, node and cluster methods
      // User methods
      make.template operator()<&user::parse_user_list_params, &user::user_list>("user-list"),
      make.template operator()<&user::parse_user_get_params, &user::user_get>("user-get"),
      // Role and privilege methods
      make.template operator()<&user::parse_role_list_params, &user::role_list>("role-list"),
      make.template operator()<&user::parse_role_get_params, &user::role_get>("role-get"),
      make.template operator()<&user::parse_privilege_list_params, &user::privilege_list>("privilege-list"),
      make.template operator()<&user::parse_privilege_scopes_params, &user::privilege_scopes>("privilege-scopes"),
      // Security log methods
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

}  // namespace ndd::dispatcher::router
