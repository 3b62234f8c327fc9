/*
 * Logs the text of a failed database step and wraps that same text in the error the client
 * receives.
 */
#include "methods/auth_security_settings/db_error.hpp"

#include <string>

#include "db/error.hpp"
#include "error/auth_security.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::auth_security_settings {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::auth_security_settings";
}

error::DispatcherError db_error(std::string_view context, const db::DbError& error) {
  std::string msg = error.text();
  // Logging has to come before the return, which moves msg into the error and leaves it
  // unspecified.
  NLOG_ERROR(kLogTarget, "{}: DB error: {}", context, msg);
  return error::AuthSecurityError::DbError(std::move(msg));
}

}  // namespace ndd::methods::auth_security_settings
