/*
 * Reads the session cookie from a request's params, checking the JSON type at each level so that
 * missing or malformed input gives none instead of an exception.
 */
#include "road/auth_gate.hpp"

#include <nlohmann/json.hpp>

namespace ndd::road {

std::optional<std::string> extract_session_cookie(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  auto auth = params->find("auth");
  if (auth == params->end() || !auth->is_object()) return std::nullopt;
  auto cookie = auth->find("cookie");
  if (cookie == auth->end() || !cookie->is_string()) return std::nullopt;
  return cookie->get<std::string>();
}

}  // namespace ndd::road
