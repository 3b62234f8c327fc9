// The caller the authentication gate admitted, as the journal, the audit, the router and the
// method handlers see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ndd::dispatcher {

struct AuthenticatedCaller {
  std::optional<std::string> username;         // name of the caller's user row
  std::optional<std::string> temp_token_hash;  // lower-case hex SHA-384 of a temporary token
  std::optional<std::string> session_cookie;
  std::int32_t uid = 0;
  bool req_log = false;
};

}  // namespace ndd::dispatcher
