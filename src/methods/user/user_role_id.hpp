// The id reading the role assignment and listing methods decode by hand: a JSON integer, or text
// holding a decimal integer (optional sign, digits only), within the signed 32-bit range.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "error/user.hpp"
#include "frame/route_context.hpp"
#include "nivaro_observability/log.hpp"
#include "params/lenient.hpp"

namespace ndd::methods::user {

inline std::optional<std::int32_t> read_role_method_id(const nlohmann::json& v) {
  auto id = params::deserialize_i32_from_int_or_string(v);
  return id ? std::optional(*id) : std::nullopt;
}

// The `user_id` member of a user-roles request: none when params are absent, not an object or
// lack it; null is RolesEmptyUserId, anything unreadable RolesBadUserId.
inline Result<std::optional<std::int32_t>, error::DispatcherError> read_roles_user_id(
    const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return std::optional<std::int32_t>{};
  const auto it = params->find("user_id");
  if (it == params->end()) return std::optional<std::int32_t>{};
  if (it->is_null()) return std::unexpected(error::UserError::RolesEmptyUserId());
  auto id = read_role_method_id(*it);
  if (!id) return std::unexpected(error::UserError::RolesBadUserId());
  return id;
}

// Whose roles a user-roles request may read: the caller's own without any privilege when no id
// is named; the caller's own by id with privilege 7102 or 7106; anyone's with 7106.
inline Result<std::int32_t, error::DispatcherError> roles_target(const frame::RouteContext& ctx,
                                                                 std::optional<std::int32_t> requested) {
  const std::int32_t uid = ctx.caller.uid;
  const ndd::auth::CallerGrants& grants = ctx.grants;
  constexpr std::int32_t kViewOwnById = 7102;
  constexpr std::int32_t kViewAny = 7106;
  if (!requested) return uid;
  if (*requested == uid) {
    if (grants.has_privilege(kViewOwnById) || grants.has_privilege(kViewAny)) return uid;
    return std::unexpected(error::DispatcherError(error::AccessDenied{}));
  }
  if (grants.has_privilege(kViewAny)) return *requested;
  NLOG_ERROR(ctx.log_target(), "{}: access denied for uid={}, target_id={}", ctx.method(), uid, *requested);
  return std::unexpected(error::DispatcherError(error::AccessDenied{}));
}

}  // namespace ndd::methods::user
