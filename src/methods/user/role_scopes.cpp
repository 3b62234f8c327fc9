/*
 * Answers which scope attributes limit a role by matching the role's attribute ids against the
 * attribute catalogue, which supplies their names. One callback loads the role, its ids and the
 * catalogue over a single connection, and the loop after it picks the entries to send. A role
 * without scopes gives an empty object, while an unknown role gives an error.
 */
#include "methods/user/role_scopes.hpp"

#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/privilege_scopes.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_scopes";

namespace rbac = db::entities::rbac;

// `found` keeps an unknown role apart from a role without scopes; the other two fields are filled
// only when it is true.
struct RoleAndScopes {
  bool found = false;
  std::set<std::int32_t> attrs;
  std::vector<rbac::ManagementScopeAttributeRow> catalogue;
};

}  // namespace

boost::asio::awaitable<frame::MethodResult> role_scopes(frame::RouteContext& ctx, RoleScopesParams params) {
  NLOG_DEBUG(kLogTarget, "role-scopes: uid={}, role_id={}", ctx.caller.uid, params.id);
  // Three statements standing alone, without a transaction.
  auto read = co_await frame::method_tx(ctx.db, kArea, "role-scopes",
                                        [&](db::Tx& tx) -> Result<RoleAndScopes, db::DbError> {
                                          RoleAndScopes out;
                                          auto role = rbac::find_role_by_id(tx, params.id);
                                          if (!role) return std::unexpected(std::move(role.error()));
                                          // An unknown id leaves `found` false and spares the two
                                          // further queries.
                                          if (!*role) return out;
                                          out.found = true;
                                          auto scopes = rbac::list_role_scopes_of_role(tx, params.id);
                                          if (!scopes) return std::unexpected(std::move(scopes.error()));
                                          // A set, because the handler asks for membership once
                                          // per catalogue entry.
                                          out.attrs.insert(scopes->begin(), scopes->end());
                                          auto catalogue = rbac::list_scope_attributes(tx);
                                          if (!catalogue) return std::unexpected(std::move(catalogue.error()));
                                          out.catalogue = std::move(*catalogue);
                                          return out;
                                        },
                                        {.mode = frame::TxMode::Connection});
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->found) co_return std::unexpected(error::UserError::RoleScopesRoleNotFound(params.id));

  nlohmann::json out = nlohmann::json::object();
  for (const auto& attr : read->catalogue) {
    // The loop runs over the catalogue, so an id the role has but the catalogue lacks is left out.
    // With role ids {1, 2, 4} and a catalogue of 1, 2 (self-referencing) and 3, only "1" is sent.
    if (attr.self_referencing || !read->attrs.contains(attr.id)) continue;
    out[std::to_string(attr.id)] = ScopeInfo{attr.id, attr.name, false}.serialize();
  }
  co_return out;
}

const frame::RouteRow kRoleScopesRoute = frame::route<&role_scopes>("role-scopes", kLogTarget);

}  // namespace ndd::methods::user
