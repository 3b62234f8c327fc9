/*
 * Turns database trouble into the dispatcher's errors: a failed query is logged and wrapped, and
 * an unopened security pool is reported before anyone queries it.
 */
#include "methods/security/db_error.hpp"

#include <string>

#include "db/error.hpp"
#include "error/security_log.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security";
}

error::DispatcherError db_error(std::string_view context, const db::DbError& error) {
  // The text is kept in a local because it is logged first and then moved into the error.
  std::string msg = error.text();
  NLOG_ERROR(kLogTarget, "{}: DB error: {}", context, msg);
  return error::SecurityLogError::DbError(std::move(msg));
}

Result<db::PgPool, error::DispatcherError> security_pool(const services::Services& services) {
  // Tested on every call; the pool object is returned by value.
  if (!services.security_postgres.is_open())
    return unexpected(error::DispatcherError::DatabaseError("Security PostgreSQL pool not initialized"));
  return services.security_postgres;
}

}  // namespace ndd::methods::security
