// Every built method: its wire name, its decoder and its handler, in one list. The route table
// makes its rows from it, and the parameter fuzzer its decoders, so a method is added once, here.
#pragma once

#include <array>
#include <string_view>

#include "methods/auth/auth_logout.hpp"
#include "methods/security/security_event_acknowledge.hpp"
#include "methods/security/security_event_critical_count.hpp"
#include "methods/security/security_event_export.hpp"
#include "methods/security/security_event_get.hpp"
#include "methods/security/security_event_list.hpp"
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
      // Authentication methods
      make.template operator()<&auth::parse_auth_logout_params, &auth::auth_logout>("auth-logout"),
  };
}

}  // namespace ndd::dispatcher::router
