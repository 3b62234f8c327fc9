// The caller the authentication gate admitted, as the journal, the audit, the router and the
// method handlers see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ndd::frame {

struct AuthenticatedCaller {
  std::optional<std::string> username;         // name of the caller's user row
  std::optional<std::string> temp_token_hash;  // lower-case hex SHA-384 of a temporary token
  std::optional<std::string> session_cookie;
  std::int32_t uid = 0;
  bool req_log = false;
};

// The one method every admitted caller may send without a permission check.
inline constexpr std::string_view kLogoutMethod = "auth-logout";

// A temporary token's two methods and the logout are not checked against the caller's roles.
inline bool skips_permission_gate(const AuthenticatedCaller& caller, std::string_view method) {
  return caller.temp_token_hash.has_value() || method == kLogoutMethod;
}

}  // namespace ndd::frame
