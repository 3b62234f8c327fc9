/*
 * Gives a user a role after checking the request in stages. Checks that need no database come
 * first, then a reading transaction settles whether user and role exist, and a second transaction
 * writes. That second one lists the user's privileges before and after the inserts and compares
 * the difference with what the caller holds, so the rights check works on the real effect of the
 * writes. An error returned from its body takes back all it has written.
 */
#include "methods/user/user_role_assign.hpp"

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/common.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/user/area.hpp"
#include "methods/user/role_escalation.hpp"
#include "methods/user/user_role_id.hpp"
#include "methods/user/user_role_tx.hpp"
#include "nivaro_observability/log.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

using frame::TxFailure;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_role_assign";

namespace rbac = db::entities::rbac;

// User ids below this belong to the system's own accounts.
constexpr std::int32_t kFirstManagedUser = 10;

// Carries both lookups out of the first transaction, so that a missing user or role is reported as
// its own error and not as a database failure.
struct Existence {
  bool user = false;
  bool role = false;
};

}  // namespace

Result<UserRoleAssignParams, error::DispatcherError> UserRoleAssignParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  using error::DispatcherError;
  if (!request.params || request.params->is_null()) {
    return std::unexpected(DispatcherError::JsonRpcValidationError("params required"));
  }
  const nlohmann::json& p = *request.params;
  // Gives none alike for a non-object, a missing key and an unreadable value, so callers cannot
  // tell these cases apart. Params sent as an array therefore end in the user_id message below.
  const auto member = [](const nlohmann::json& object, std::string_view key) -> std::optional<std::int32_t> {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return read_role_method_id(*it);
  };
  UserRoleAssignParams out;
  const auto user_id = member(p, "user_id");
  if (!user_id) return std::unexpected(DispatcherError::JsonRpcValidationError("missing or invalid user_id"));
  const auto role_id = member(p, "role_id");
  if (!role_id) return std::unexpected(DispatcherError::JsonRpcValidationError("missing or invalid role_id"));
  out.user_id = *user_id;
  out.role_id = *role_id;
  if (p.is_object()) {
    // An attrs that is null or no object also yields none here, and the top-level member is tried
    // next. With attrs.vdc_id "x" and a top-level vdc_id of 5, the result is 5.
    if (const auto attrs = p.find("attrs"); attrs != p.end()) out.vdc_id = member(*attrs, "vdc_id");
  }
  if (!out.vdc_id) out.vdc_id = member(p, "vdc_id");

  // Both ids are checked before returning, so user_id -1 with role_id -2 gives one message of two
  // lines.
  std::string failures;
  if (out.user_id < 0) failures = params::range_failure("user_id", 0, out.user_id);
  if (out.role_id < 0) {
    failures += (failures.empty() ? "" : "\n") + params::range_failure("role_id", 0, out.role_id);
  }
  if (!failures.empty()) return std::unexpected(DispatcherError::JsonRpcValidationError(std::move(failures)));
  return out;
}

boost::asio::awaitable<frame::MethodResult> user_role_assign(frame::RouteContext& ctx,
                                                                  UserRoleAssignParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-role-assign: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Ids 0 to 9 pass parse but stop here; 10 is the first id that can be given a role.
  if (params.user_id < kFirstManagedUser) co_return std::unexpected(error::UserError::RoleAssignBuildItUser());
  // Nobody widens his own rights, whatever he holds.
  if (params.user_id == uid) {
    NLOG_WARN(kLogTarget, "user-role-assign: uid={} refused a role for himself", uid);
    co_return std::unexpected(error::UserError::RoleAssignOwnRoles());
  }

  // The role is looked up only once the user is found, so a request wrong in both reports the
  // missing user. The captures by reference hold because params lives in the coroutine frame while
  // the call is awaited.
  auto exists = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::UserError::DbError>,
      [&](db::Tx& tx) -> Result<Existence, db::DbError> {
        Existence out;
        auto user = db::entities::user::find_user_by_id(tx, params.user_id, false);
        if (!user) return std::unexpected(std::move(user.error()));
        out.user = user->has_value();
        if (!out.user) return out;
        auto role = rbac::find_role_by_id(tx, params.role_id);
        if (!role) return std::unexpected(std::move(role.error()));
        out.role = role->has_value();
        return out;
      },
      frame::TxMode::Connection);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (!exists->user) co_return std::unexpected(error::UserError::RoleAssignUserNotFound(params.user_id));
  if (!exists->role) co_return std::unexpected(error::UserError::RoleAssignRoleNotFound(params.role_id));

  // The order of steps matters: the first privilege list must precede the inserts and the second
  // must follow them, all on the same tx.
  auto body = [&](db::Tx& tx) -> Result<void, TxFailure> {
    // The baseline for the comparison below. Privileges the user already has are in it, so they do
    // not count as gained through this role.
    auto before = rbac::list_privilege_grants_of_user(tx, params.user_id);
    if (!before) return std::unexpected(TxFailure(std::move(before.error())));
    auto touched = touch_user(tx, params.user_id);
    if (!touched) return std::unexpected(TxFailure(std::move(touched.error())));
    // The assignment is written before the scope is known, so each refusal further down depends on
    // the rollback to remove it.
    auto granted = rbac::insert_user_role(tx, params.user_id, params.role_id);
    if (!granted) return std::unexpected(TxFailure(std::move(granted.error())));
    auto scoped = rbac::find_role_scope(tx, params.role_id, rbac::kVdcScopeAttribute);
    if (!scoped) return std::unexpected(TxFailure(std::move(scoped.error())));
    // Only a role with the vDC scope attribute needs a vdc_id. For any other role a vdc_id in the
    // request is ignored.
    if (*scoped) {
      if (!params.vdc_id) {
        return std::unexpected(TxFailure(error::UserError::RoleAssignMissingVdcId(params.role_id)));
      }
      auto value = rbac::insert_user_role_scope(
          tx, {params.user_id, params.role_id, rbac::kVdcScopeAttribute, *params.vdc_id});
      if (!value) {
        // The conflict on this insert is what reveals that the user already has the role at this
        // vDC; other database errors pass through unchanged.
        if (rbac::is_user_role_scope_conflict(value.error())) {
          return std::unexpected(
              TxFailure(error::UserError::RoleAssignAlready(params.user_id, params.role_id, *params.vdc_id)));
        }
        return std::unexpected(TxFailure(std::move(value.error())));
      }
    }
    // What the user gains must lie within what the caller holds, scope by scope.
    auto after = rbac::list_privilege_grants_of_user(tx, params.user_id);
    if (!after) return std::unexpected(TxFailure(std::move(after.error())));
    // Read inside this transaction and not taken from ctx.grants, so the comparison uses the
    // caller's rights as the database has them now.
    auto held = read_held_privileges(tx, uid);
    if (!held) return std::unexpected(TxFailure(std::move(held.error())));
    // Holds the first privilege gained beyond the caller's own, or nothing when the gain is
    // covered. Returning the error is what undoes the inserts, so this check has to stay inside
    // the body.
    if (auto beyond = first_uncovered_gain(*held, *before, *after)) {
      NLOG_WARN(kLogTarget, "user-role-assign: uid={} does not hold privilege {} of role {} for user {}", uid,
                *beyond, params.role_id, params.user_id);
      return std::unexpected(TxFailure(error::UserError::RoleAssignPrivilegeNotHeld(params.role_id, *beyond)));
    }
    return {};
  };
  auto done = co_await frame::method_tx(ctx.db, kArea, "user-role-assign", body,
                                             {.log = frame::TxLog::BeginAndCommit, .log_target = kLogTarget});
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserRoleAssignRoute = frame::route<&user_role_assign>("user-role-assign", kLogTarget);

}  // namespace ndd::methods::user
