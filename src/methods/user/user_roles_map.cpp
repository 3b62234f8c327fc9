/*
 * Builds one JSON object over all active users with roles, and defines the role entry that
 * user-role shares. The query returns a row per user and role assignment; the handler folds these
 * into one member per user and appends each row's role to it. The grant check comes before the
 * query, so a scoped caller causes no read.
 */
#include "methods/user/user_roles_map.hpp"

#include <string_view>
#include <unordered_map>

#include "auth/grants.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/unix_time.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_roles_map";
}

nlohmann::json UserRolesMapRoleInfo::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  // An unset flag leaves the key out altogether and is not written as null, which is how the two
  // methods' entries differ.
  if (gi_account) out["GI_account"] = *gi_account;
  out["role_id"] = role_id;
  out["role_name"] = role_name;
  out["vdc_id"] = vdc_id;
  out["vdc_name"] = vdc_name;
  return out;
}

boost::asio::awaitable<frame::MethodResult> user_roles_map(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "user-roles-map: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto rows = co_await frame::method_tx(ctx.db, kArea, "user-roles-map",
                                        [](db::Tx& tx) { return db::entities::rbac::list_active_user_role_vdcs(tx); },
                                        {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    // The key is the id as text, and the JSON object sorts keys as text, so "10" comes before "2"
    // whatever the row order.
    auto& user = out[std::to_string(row.user_id)];
    // Null marks the user's first row. The personal fields are taken from that row alone, and
    // later rows only add a role, so a user with three rows gets one member with three roles.
    if (user.is_null()) {
      user = nlohmann::json::object();
      user["name"] = row.name ? nlohmann::json(*row.name) : nlohmann::json(nullptr);
      user["fullname"] = row.fullname ? nlohmann::json(*row.fullname) : nlohmann::json(nullptr);
      user["created"] = unix_seconds(row.created);
      user["modified"] = unix_seconds_or_null(row.modified);
      user["roles"] = nlohmann::json::array();
    }
    // A row without a vDC name is written with "" so that vdc_name is always a string.
    user["roles"].push_back(UserRolesMapRoleInfo{.gi_account = std::nullopt,
                                                     .role_id = row.role_id,
                                                     .role_name = row.role_name,
                                                     .vdc_id = row.vdc_id,
                                                     .vdc_name = row.vdc_name.value_or("")}
                                .serialize());
  }
  co_return out;
}

const frame::RouteRow kUserRolesMapRoute = frame::route<&user_roles_map>("user-roles-map", kLogTarget);

}  // namespace ndd::methods::user
