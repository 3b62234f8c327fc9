/*
 * Takes a role from a user, sharing its params and their parsing with user-role-assign. After the
 * checks on caller and user id, a first transaction confirms that the user exists and a second
 * does the removal. A vDC-scoped role loses one scope value, and the assignment itself goes only
 * when no value is left; an unscoped role has no value to remove and goes directly to that last
 * step.
 */
#include "methods/user/user_role_deassign.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/user_role_tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

using frame::TxFailure;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_role_deassign";

namespace rbac = db::entities::rbac;

// The same bound as in user_role_assign.cpp, defined separately there; change both together, or a
// user could be given roles that cannot be taken away again.
constexpr std::int32_t kFirstManagedUser = 10;

}  // namespace

boost::asio::awaitable<frame::MethodResult> user_role_deassign(frame::RouteContext& ctx,
                                                                    UserRoleAssignParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-role-deassign: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (params.user_id < kFirstManagedUser) co_return std::unexpected(error::UserError::RoleDeassignBuildItUser());

  auto user = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::UserError::DbError>,
      [&](db::Tx& tx) { return db::entities::user::find_user_by_id(tx, params.user_id, false); },
      frame::TxMode::Connection);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // The outer result tells a database failure, the inner optional a missing user, so both must be
  // tested in this order.
  if (!*user) co_return std::unexpected(error::UserError::RoleDeassignUserNotFound(params.user_id));

  auto body = [&](db::Tx& tx) -> Result<void, TxFailure> {
    // Runs before the assignment is known to exist; a later refusal rolls the new time back with
    // everything else.
    auto touched = touch_user(tx, params.user_id);
    if (!touched) return std::unexpected(TxFailure(std::move(touched.error())));
    auto scoped = rbac::find_role_scope(tx, params.role_id, rbac::kVdcScopeAttribute);
    if (!scoped) return std::unexpected(TxFailure(std::move(scoped.error())));
    // As in user-role-assign, the role's own scope decides whether vdc_id is required, and an
    // unscoped role ignores it.
    if (*scoped) {
      if (!params.vdc_id) {
        return std::unexpected(TxFailure(error::UserError::RoleDeassignMissingVdcId(params.role_id)));
      }
      auto removed = rbac::delete_user_role_scope(
          tx, {params.user_id, params.role_id, rbac::kVdcScopeAttribute, *params.vdc_id});
      if (!removed) return std::unexpected(TxFailure(std::move(removed.error())));
      // Zero deleted rows means the user did not have the role at this vDC, even if he has it at
      // another.
      if (*removed == 0) return std::unexpected(TxFailure(error::UserError::RoleDeassignNotFound()));
    } else {
      // The lookup is needed because the number of rows removed by delete_user_roles is not
      // examined below; without it, taking away a role never held would look like success.
      auto held = rbac::find_user_role(tx, params.user_id, params.role_id);
      if (!held) return std::unexpected(TxFailure(std::move(held.error())));
      if (!*held) return std::unexpected(TxFailure(error::UserError::RoleDeassignNotFound()));
    }
    // The role stays while the user holds it within some vDC.
    auto left = rbac::count_user_role_scopes_of_assignment(tx, params.user_id, params.role_id);
    if (!left) return std::unexpected(TxFailure(std::move(left.error())));
    if (*left == 0) {
      auto gone = rbac::delete_user_roles(tx, params.user_id, params.role_id);
      if (!gone) return std::unexpected(TxFailure(std::move(gone.error())));
    }
    return {};
  };
  auto done = co_await frame::method_tx(ctx.db, kArea, "user-role-deassign", body,
                                             {.log = frame::TxLog::BeginAndCommit, .log_target = kLogTarget});
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserRoleDeassignRoute = frame::route<&user_role_deassign>("user-role-deassign", kLogTarget);

}  // namespace ndd::methods::user
