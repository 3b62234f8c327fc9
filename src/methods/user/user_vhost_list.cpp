/*
 * Lists the virtual host names of one user for an unrestricted caller. The user id is decoded by a
 * reader shared with other code, the rows are fetched in one database call, and only their names
 * go into the answer, in the order the query gave them.
 */
#include "methods/user/user_vhost_list.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/session/auth_events.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/user_id_param.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_vhost_list";
}

Result<UserVhostListParams, error::DispatcherError> UserVhostListParams::parse(const jsonrpc::JsonRpcRequest& request) {
  using error::UserError;
  // The shared reader picks among the error makers passed here, so a missing, an empty and a
  // malformed id each get this method's own error.
  auto id = read_listed_user_id(request, {&UserError::VhostNoUserId, &UserError::VhostEmptyUserId,
                                          &UserError::VhostBadUserId});
  if (!id) return unexpected(std::move(id.error()));
  return UserVhostListParams{*id};
}

boost::asio::awaitable<frame::MethodResult> user_vhost_list(frame::RouteContext& ctx,
                                                                 UserVhostListParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-vhost-list: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto rows =
      co_await frame::method_tx(ctx.db, kArea, "user-vhost-list",
                                [&](db::Tx& tx) { return db::entities::session::list_user_vhosts(tx, params.user_id); },
                                {.mode = frame::TxMode::Connection});
  if (!rows) co_return unexpected(std::move(rows.error()));
  // Started as an array on purpose: a default json value is null, and a user without names would
  // then be answered with null instead of [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : *rows) out.push_back(row.vhost);
  co_return out;
}

const frame::RouteRow kUserVhostListRoute = frame::route<&user_vhost_list>("user-vhost-list", kLogTarget);

}  // namespace ndd::methods::user
