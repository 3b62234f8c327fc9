/*
 * Answers a user's role ids grouped by vDC. Parsing gives an optional user id and the q flag,
 * roles_target turns the id into the user to read or refuses, and only then is the database asked.
 * The flag picks the shape of each member: one role id or an array.
 */
#include "methods/user/user_roles.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/user/area.hpp"
#include "methods/user/user_role_id.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_roles";
}

Result<UserRolesParams, error::DispatcherError> UserRolesParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto id = read_roles_user_id(request.params);
  if (!id) return std::unexpected(std::move(id.error()));
  // Presence alone counts, so "q": false and "q": null also select the arrays.
  const bool q = request.params && request.params->is_object() && request.params->contains("q");
  return UserRolesParams{*id, q};
}

boost::asio::awaitable<frame::MethodResult> user_roles(frame::RouteContext& ctx, UserRolesParams params) {
  NLOG_DEBUG(kLogTarget, "user-roles: uid={}", ctx.caller.uid);
  auto target = roles_target(ctx, params.user_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::int32_t user_id = *target;
  auto rows = co_await frame::method_tx(ctx.db, kArea, "user-roles",
                                        [&](db::Tx& tx) { return db::entities::rbac::list_user_role_ids(tx, user_id); },
                                        {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    // Indexing creates a null member for a vDC seen for the first time, which the array branch
    // below relies on. With roles 2 and 5 at vDC 0, the reply is {"0": 5} without q and {"0": [2,
    // 5]} with it.
    auto& member = out[std::to_string(row.vdc_id)];
    if (!params.q) {
      member = row.role_id;  // rows come by role id, so the largest stays
      continue;
    }
    if (member.is_null()) member = nlohmann::json::array();
    member.push_back(row.role_id);
  }
  co_return out;
}

const frame::RouteRow kUserRolesRoute = frame::route<&user_roles>("user-roles", kLogTarget);

}  // namespace ndd::methods::user
