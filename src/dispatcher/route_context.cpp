/*
 * Gives method handlers their view of one request: the caller, its grants, the databases, and
 * selected parts of the shared services. It also holds two helpers they share, one refusing
 * callers without global grants and one turning database errors into the error type of the
 * handler's area.
 */
#include "dispatcher/route_context.hpp"

#include <string>

#include "auth/grants.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "dispatcher/caller.hpp"
#include "error/auth_security.hpp"
#include "error/security_log.hpp"
#include "error/user.hpp"
#include "nivaro_observability/log.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "services/services.hpp"

namespace ndd::dispatcher {

// Callable only on an expiring value, because data_ is moved out. A relayed result ignores data_
// and gives a fixed message.
nlohmann::json MethodValue::data() && {
  if (relayed_) return nlohmann::json{{"message", "relayed"}};
  return std::move(data_);
}

// The scope's one deadline goes both to the member and to the main database handle, so retries
// there end with the request.
RouteContext::RouteContext(const jsonrpc::JsonRpcRequest& request, const AuthenticatedCaller& caller,
                           const auth::CallerGrants& grants, const amqp::MessageHeaders& message_context,
                           const std::optional<std::string>& reply_to, services::Services& services, RouteScope scope)
    : request(request),
      caller(caller),
      grants(grants),
      message_context(message_context),
      reply_to(reply_to),
      deadline(scope.deadline),
      db(services.postgres, scope.deadline),
      services_(services),
      stores_(scope.stores) {}

// Checked on each call, so a closed security pool fails only the methods that ask for it. The
// handle shares the request's deadline rather than starting a new one.
Result<RequestDb, error::DispatcherError> RouteContext::security_db() const {
  if (!services_.security_postgres.is_open())
    return unexpected(error::DispatcherError::DatabaseError("Security PostgreSQL pool not initialized"));
  return RequestDb(services_.security_postgres, deadline);
}

// The services keep ownership; the pointer is null when no security log is set up.
security_log::SecurityLog* RouteContext::security_log() const { return services_.security_log.get(); }
std::shared_ptr<core::runtime::BlockingPool> RouteContext::file_pool() const { return services_.blocking.files; }
const export_fs::ExportFs& RouteContext::export_area() const { return services_.export_area; }
const config::Config& RouteContext::config() const { return services_.config; }
const core::types::ClusterOptions& RouteContext::cluster_options() const { return services_.cluster_options; }

Result<void, error::DispatcherError> require_unrestricted(const RouteContext& ctx, std::string_view log_target) {
  if (ctx.grants.is_global) return {};
  NLOG_ERROR(log_target, "{}: access denied for uid={}", ctx.request.method, ctx.caller.uid);
  return unexpected(error::DispatcherError(error::AccessDenied{}));
}

// Unlike the overload above, this one logs nothing and leaves the choice of error to the caller.
Result<void, error::DispatcherError> require_unrestricted(const RouteContext& ctx, error::DispatcherError refusal) {
  if (ctx.grants.is_global) return {};
  return unexpected(std::move(refusal));
}

error::DispatcherError area_db_error(DbErrorArea area, std::string_view context, const db::DbError& error) {
  // Copied once, logged first and only then moved into the returned error.
  std::string msg = error.text();
  switch (area) {
    case DbErrorArea::User:
      NLOG_ERROR("nivaro_dedezu_dispatcher::methods::user", "{}: DB error: {}", context, msg);
      return error::UserError::DbError(std::move(msg));
    case DbErrorArea::Security:
      NLOG_ERROR("nivaro_dedezu_dispatcher::methods::security", "{}: DB error: {}", context, msg);
      return error::SecurityLogError::DbError(std::move(msg));
    case DbErrorArea::AuthSecurity:
      NLOG_ERROR("nivaro_dedezu_dispatcher::methods::auth_security_settings", "{}: DB error: {}", context, msg);
      return error::AuthSecurityError::DbError(std::move(msg));
  }
  // An area without a case above ends here, with a plain DatabaseError and no log line.
  return error::DispatcherError::DatabaseError(std::move(msg));
}

}  // namespace ndd::dispatcher
