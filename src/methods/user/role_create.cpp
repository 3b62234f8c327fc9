#include "methods/user/role_create.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/types/text.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/user/area.hpp"
#include "methods/user/role_escalation.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_create";

namespace rbac = db::entities::rbac;

// Checks before the insert, read outside any transaction.
struct Prechecked {
  bool name_taken = false;
  std::set<std::int32_t> existing;
  std::optional<HeldPrivileges> held;
};

}  // namespace

std::optional<std::string> role_name_failure(std::string_view name) {
  const std::size_t n = core::types::char_count(name);
  if (n >= 1 && n <= 64) return std::nullopt;
  return fmt::format(R"(name: Validation error: length [{{"max": Number(64), "min": Number(1), "value": String({})}}])",
                     nlohmann::json(std::string(name)).dump());
}

std::optional<std::string> RoleCreateParams::validate() const { return role_name_failure(name); }

boost::asio::awaitable<frame::MethodResult> role_create(frame::RouteContext& ctx, RoleCreateParams params) {
  NLOG_DEBUG(kLogTarget, "role-create: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, error::UserError::RoleCreateAccessDenied()); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (params.privileges.empty()) co_return std::unexpected(error::UserError::RoleCreateEmptyPrivileges());
  for (const std::int32_t id : params.privileges) {
    if (is_role_management_privilege(id)) co_return std::unexpected(error::UserError::RoleCreateForbiddenPrivilege());
  }

  const std::int32_t uid = ctx.caller.uid;
  auto checked = co_await frame::method_tx(ctx.db, kArea, "role-create",
                                           [&](db::Tx& tx) -> Result<Prechecked, db::DbError> {
                                             Prechecked out;
                                             auto same_name = rbac::find_roles_by_name(tx, params.name);
                                             if (!same_name) return std::unexpected(std::move(same_name.error()));
                                             if (!same_name->empty()) {
                                               out.name_taken = true;
                                               return out;
                                             }
                                             auto existing = rbac::list_privileges_by_ids(tx, params.privileges);
                                             if (!existing) return std::unexpected(std::move(existing.error()));
                                             for (const auto& p : *existing) out.existing.insert(p.id);
                                             auto held = read_held_privileges(tx, uid);
                                             if (!held) return std::unexpected(std::move(held.error()));
                                             out.held = std::move(*held);
                                             return out;
                                           },
                                           {.mode = frame::TxMode::Connection});
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (checked->name_taken) co_return std::unexpected(error::UserError::RoleCreateNameConflict(params.name));
  for (const std::int32_t id : params.privileges) {
    if (!checked->existing.contains(id)) {
      co_return std::unexpected(error::UserError::RoleCreatePrivilegeNotFound(std::to_string(id)));
    }
  }
  if (auto lacking = first_not_held_unscoped(*checked->held, params.privileges)) {
    NLOG_WARN(kLogTarget, "role-create: uid={} does not hold privilege {} unscoped", uid, *lacking);
    co_return std::unexpected(error::UserError::RoleCreatePrivilegeNotHeld(std::to_string(*lacking)));
  }
  if (auto refused = params.scope_ids ? first_refused_scope(*params.scope_ids) : std::nullopt) {
    const auto id = std::to_string(refused->id);
    co_return std::unexpected(refused->self_referencing ? error::UserError::RoleCreateSelfReferencingScope(id)
                                                        : error::UserError::RoleCreateScopeNotFound(id));
  }

  // The role, its privileges and its scopes stand together or not at all.
  auto created =
      co_await frame::method_tx(ctx.db, kArea, "role-create", [&](db::Tx& tx) -> Result<std::int32_t, db::DbError> {
        auto id = rbac::insert_role(tx, {.name = params.name, .creator = uid});
        if (!id) return std::unexpected(std::move(id.error()));
        auto privileges = rbac::insert_role_privileges(tx, *id, params.privileges);
        if (!privileges) return std::unexpected(std::move(privileges.error()));
        if (params.scope_ids && !params.scope_ids->empty()) {
          std::vector<rbac::ManagementRoleScopesRow> pairs;
          for (const std::int32_t attr : *params.scope_ids) pairs.push_back({*id, attr});
          auto scopes = rbac::insert_role_scopes(tx, pairs);
          if (!scopes) return std::unexpected(std::move(scopes.error()));
        }
        return *id;
      });
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return nlohmann::json{{"id", *created}};
}

const frame::RouteRow kRoleCreateRoute = frame::route<&role_create>("role-create", kLogTarget);

}  // namespace ndd::methods::user
