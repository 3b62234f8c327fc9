/*
 * Answers a user's roles with the values that limit each one, for every scope attribute and not
 * just the vDC. The target user is settled by the same helpers as in user-roles, before any query.
 * Rows are first gathered in nested maps and then written out, because whether an attribute is
 * global is known only once all its rows have been seen.
 */
#include "methods/user/user_roles_v2.hpp"

#include <map>
#include <string_view>
#include <vector>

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_roles_v2";
}

Result<UserRolesV2Params, error::DispatcherError> UserRolesV2Params::parse(const jsonrpc::JsonRpcRequest& request) {
  auto id = read_roles_user_id(request.params);
  if (!id) return std::unexpected(std::move(id.error()));
  return UserRolesV2Params{*id};
}

boost::asio::awaitable<frame::MethodResult> user_roles_v2(frame::RouteContext& ctx,
                                                               UserRolesV2Params params) {
  NLOG_DEBUG(kLogTarget, "user-roles-v2: uid={}", ctx.caller.uid);
  auto target = roles_target(ctx, params.user_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::int32_t user_id = *target;
  auto rows =
      co_await frame::method_tx(ctx.db, kArea, "user-roles-v2",
                                [&](db::Tx& tx) { return db::entities::rbac::list_user_role_grants(tx, user_id); },
                                {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  // Role -> attribute -> the user's values, both in ascending id.
  std::map<std::int32_t, std::map<std::int32_t, std::vector<std::int32_t>>> roles;
  for (const auto& row : *rows) {
    // Creating the entry before the attr_id test keeps a role without scope attributes in the
    // reply, with empty scopes.
    auto& scopes = roles[row.role_id];
    if (!row.attr_id) continue;
    // The entry is made even when the row has no value, and that empty list is what later marks
    // the attribute as global.
    auto& values = scopes[*row.attr_id];
    if (row.value) values.push_back(*row.value);
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [role_id, attrs] : roles) {
    nlohmann::json scopes = nlohmann::json::object();
    for (const auto& [attr_id, ids] : attrs) {
      // Values 3 and 5 give {"ids": [3, 5], "is_global": false}; no values give {"ids": [],
      // "is_global": true}. A client must read the flag, as an empty ids means no limit and not no
      // access.
      scopes[std::to_string(attr_id)] = nlohmann::json{{"ids", ids}, {"is_global", ids.empty()}};
    }
    // The double braces matter: a list holding one key and value pair becomes an object, while a
    // single pair of braces would make an array.
    out[std::to_string(role_id)] = nlohmann::json{{"scopes", std::move(scopes)}};
  }
  co_return out;
}

const frame::RouteRow kUserRolesV2Route = frame::route<&user_roles_v2>("user-roles-v2", kLogTarget);

}  // namespace ndd::methods::user
