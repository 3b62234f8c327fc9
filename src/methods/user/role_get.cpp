/*
 * Answers with one role as a JSON object put together from its row, its privileges and its scope
 * attributes. The handler turns away callers without an unrestricted grant, runs read_role on a
 * pooled connection and then maps the result to JSON. An unknown id travels as an empty optional
 * inside a successful result, so it reaches the caller as a different error from a database
 * failure.
 */
#include "methods/user/role_get.hpp"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/unix_time.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_get";

namespace rbac = db::entities::rbac;

// An empty `role` means that the id matched nothing; both lists are then empty too and must not be
// read as a role without privileges.
struct RoleInFull {
  std::optional<rbac::ManagementARoleRow> role;
  std::vector<std::int32_t> privileges;
  std::vector<std::int32_t> scope_ids;
};

Result<RoleInFull, db::DbError> read_role(db::Tx& tx, std::int32_t id) {
  RoleInFull out;
  auto role = rbac::find_role_by_id(tx, id);
  if (!role) return std::unexpected(std::move(role.error()));
  // The outer result tells whether the query worked, the inner optional whether a row was found.
  // An unknown id ends here, after one query.
  if (!*role) return out;
  out.role = std::move(*role);
  // With no transaction around the reads, a change committed between two of them can show in one
  // part of the answer and not in another.
  auto privileges = rbac::list_role_privileges_of_role(tx, id);
  if (!privileges) return std::unexpected(std::move(privileges.error()));
  out.privileges = std::move(*privileges);
  auto scopes = rbac::list_role_scopes_of_role(tx, id);
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  out.scope_ids = std::move(*scopes);
  return out;
}

}  // namespace

std::optional<std::string> RoleGetParams::validate() const {
  // Only the lower bound needs a test: 0 and -3 fail, 1 passes, and the type itself sets the upper
  // limit.
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> role_get(frame::RouteContext& ctx, RoleGetParams params) {
  NLOG_DEBUG(kLogTarget, "role-get: uid={}, role_id={}", ctx.caller.uid, params.id);
  // Checked before any read, so a scoped caller gets the same refusal whether or not the role
  // exists.
  if (auto allowed = frame::require_unrestricted(ctx, error::UserError::RoleGetAccessDenied()); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Three statements standing alone, without a transaction.
  auto read = co_await frame::method_tx(ctx.db, kArea, "role-get", [&](db::Tx& tx) { return read_role(tx, params.id); },
                                        {.mode = frame::TxMode::Connection});
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->role) co_return std::unexpected(error::UserError::RoleGetRoleNotFound(params.id));
  const auto& role = *read->role;
  nlohmann::json out = nlohmann::json::object();
  out["id"] = role.id;
  out["name"] = role.name;
  // A role without a creator still carries the key, with null as its value.
  out["creator"] = role.creator ? nlohmann::json(*role.creator) : nlohmann::json(nullptr);
  out["created_ts"] = unix_seconds(role.created_ts);
  out["modified_ts"] = unix_seconds_or_null(role.modified_ts);
  out["privileges"] = read->privileges;
  out["scope_ids"] = read->scope_ids;
  co_return out;
}

const frame::RouteRow kRoleGetRoute = frame::route<&role_get>("role-get", kLogTarget);

}  // namespace ndd::methods::user
