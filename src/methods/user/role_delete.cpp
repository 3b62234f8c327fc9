#include "methods/user/role_delete.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_delete";

// Roles below this id come with the system and stay.
constexpr std::int32_t kFirstCustomRole = 10000;

namespace rbac = db::entities::rbac;

}  // namespace

std::optional<std::string> RoleDeleteParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> role_delete(frame::RouteContext& ctx, RoleDeleteParams params) {
  NLOG_DEBUG(kLogTarget, "role-delete: uid={}, role_id={}", ctx.caller.uid, params.id);
  if (auto allowed = frame::require_unrestricted(ctx, error::UserError::RoleDeleteAccessDenied()); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (params.id < kFirstCustomRole) co_return std::unexpected(error::UserError::RoleDeleteFixedRole());

  auto role = co_await frame::method_tx(ctx.db, kArea, "role-delete",
                                        [&](db::Tx& tx) { return rbac::find_role_by_id(tx, params.id); },
                                        {.mode = frame::TxMode::Connection});
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (!*role) co_return std::unexpected(error::UserError::RoleDeleteRoleNotFound(params.id));

  // One statement: the role and every row naming it go together. A role removed meanwhile by
  // another call leaves nothing to remove, and that is no failure.
  auto removed = co_await frame::method_tx(ctx.db, kArea, "role-delete",
                                           [&](db::Tx& tx) { return rbac::delete_role_with_references(tx, params.id); },
                                           {.mode = frame::TxMode::Connection});
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kRoleDeleteRoute = frame::route<&role_delete>("role-delete", kLogTarget);

}  // namespace ndd::methods::user
