/*
 * Answers the caller's own id together with the list of his role rows. The id comes from the
 * request context and there are no params, so no other user can be asked for and no privilege is
 * checked. Each database row passes through UserRolesMapRoleInfo, which user-roles-map uses too,
 * so a change to its serialize alters both replies.
 */
#include "methods/user/user_role.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/user_roles_map.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_role";
}

boost::asio::awaitable<frame::MethodResult> user_role(frame::RouteContext& ctx) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-role: uid={}", uid);
  auto rows = co_await frame::method_tx(ctx.db, kArea, "user-role",
                                        [&](db::Tx& tx) { return db::entities::rbac::list_user_role_vdcs(tx, uid); },
                                        {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Made an array up front so that a caller without roles gets [] and not null.
  nlohmann::json authmap = nlohmann::json::array();
  for (const auto& row : *rows) {
    // Handing over gi_account is what makes serialize write the GI_account member.
    authmap.push_back(UserRolesMapRoleInfo{.gi_account = row.gi_account,
                                               .role_id = row.role_id,
                                               .role_name = row.role_name,
                                               .vdc_id = row.vdc_id,
                                               .vdc_name = row.vdc_name}
                          .serialize());
  }
  nlohmann::json out = nlohmann::json::object();
  out["UID"] = uid;
  out["authmap"] = std::move(authmap);
  co_return out;
}

const frame::RouteRow kUserRoleRoute = frame::route<&user_role>("user-role", kLogTarget);

}  // namespace ndd::methods::user
