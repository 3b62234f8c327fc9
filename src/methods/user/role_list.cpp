/*
 * Builds one JSON object of all roles by joining two table reads in memory. The handler reads the
 * roles and the scope rows over one connection, groups the scope rows by role id, then fills and
 * serializes a RoleInfo for each role. Two queries are enough for any number of roles, where a
 * scope query per role would grow with the list.
 */
#include "methods/user/role_list.hpp"

#include <string_view>
#include <unordered_map>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/unix_time.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_list";

namespace rbac = db::entities::rbac;

struct RolesAndScopes {
  std::vector<rbac::ManagementARoleRow> roles;
  std::vector<rbac::ManagementRoleScopesRow> scopes;
};

}  // namespace

// Absent optionals become null instead of being left out, so each role has the same set of keys.
nlohmann::json RoleInfo::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  out["name"] = name;
  out["scope_ids"] = scope_ids;
  out["creator"] = creator ? nlohmann::json(*creator) : nlohmann::json(nullptr);
  out["created_ts"] = created_ts;
  out["modified_ts"] = modified_ts ? nlohmann::json(*modified_ts) : nlohmann::json(nullptr);
  return out;
}

boost::asio::awaitable<frame::MethodResult> role_list(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "role-list: uid={}", ctx.caller.uid);
  // Two statements, each standing alone, as two reads without a transaction would be.
  auto read = co_await frame::method_tx(ctx.db, kArea, "role-list",
                                        [](db::Tx& tx) -> Result<RolesAndScopes, db::DbError> {
                                          auto roles = rbac::list_roles(tx);
                                          if (!roles) return std::unexpected(std::move(roles.error()));
                                          // Read after the roles: scope rows of a role created in
                                          // between match no listed role and drop out of the
                                          // answer.
                                          auto scopes = rbac::list_role_scopes(tx);
                                          if (!scopes) return std::unexpected(std::move(scopes.error()));
                                          return RolesAndScopes{std::move(*roles), std::move(*scopes)};
                                        },
                                        {.mode = frame::TxMode::Connection});
  if (!read) co_return std::unexpected(std::move(read.error()));

  std::unordered_map<std::int32_t, std::vector<std::int32_t>> scopes_of;
  // Rows (10001, 1), (10001, 3) and (10002, 1) become 10001 -> [1, 3] and 10002 -> [1].
  for (const auto& s : read->scopes) scopes_of[s.role_id].push_back(s.attr_id);

  nlohmann::json out = nlohmann::json::object();
  for (const auto& role : read->roles) {
    RoleInfo info{.id = role.id,
                  .name = role.name,
                  .scope_ids = {},
                  .creator = role.creator,
                  .created_ts = unix_seconds(role.created_ts),
                  .modified_ts = std::nullopt};
    if (role.modified_ts) info.modified_ts = unix_seconds(*role.modified_ts);
    // A role without scope rows has no entry and keeps its empty list. The vector is moved out of
    // the map, which relies on each role id coming up once in the loop.
    if (auto it = scopes_of.find(role.id); it != scopes_of.end()) info.scope_ids = std::move(it->second);
    // JSON keys are text, and the library's default object sorts them as text, so "10000" comes
    // before "2".
    out[std::to_string(role.id)] = info.serialize();
  }
  co_return out;
}

const frame::RouteRow kRoleListRoute = frame::route<&role_list>("role-list", kLogTarget);

}  // namespace ndd::methods::user
