/*
 * Decides on the is_global flag of the caller's grants alone, without looking at their scopes; a
 * pass logs nothing, while a refusal is logged before the error is returned.
 */
#include "methods/security/unrestricted.hpp"

#include "auth/grants.hpp"
#include "dispatcher/caller.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

Result<void, error::DispatcherError> require_unrestricted(const dispatcher::RouteContext& ctx, std::string_view method,
                                                         std::string_view log_target) {
  if (ctx.grants.is_global) return {};
  NLOG_ERROR(log_target, "{}: access denied for uid={}", method, ctx.caller.uid);
  return unexpected(error::DispatcherError(error::AccessDenied{}));
}

}  // namespace ndd::methods::security
