/*
 * Removes one virtual host name from a user. Decoding applies the length rule that adding uses,
 * then an unrestricted caller's request becomes a single delete, whose row count tells success
 * from a name the user did not hold.
 */
#include "methods/user/user_vhost_delete.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/session/auth_events.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/user_vhost_add.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_vhost_delete";
}

Result<UserVhostDeleteParams, error::DispatcherError> UserVhostDeleteParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto p = params::parse_params<UserVhostDeleteParams>(request);
  if (!p) return p;
  // Sharing the rule with user-vhost-add keeps the two in step: a name that could not have been
  // added there is answered as a bad length here, not as missing.
  if (!is_vhost_length_ok(p->vhost)) return unexpected(error::UserError::VhostDeleteBadLength());
  return p;
}

boost::asio::awaitable<frame::MethodResult> user_vhost_delete(frame::RouteContext& ctx,
                                                                   UserVhostDeleteParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-vhost-delete: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto removed = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::UserError::DbError>,
      [&](db::Tx& tx) { return db::entities::session::delete_user_vhost(tx, params.user_id, params.vhost); },
      frame::TxMode::Connection);
  if (!removed) co_return unexpected(std::move(removed.error()));
  // A delete that matches nothing is no database error, so the count has to be checked; without
  // this a mistyped name would be answered as removed.
  if (*removed == 0) co_return unexpected(error::UserError::VhostDeleteNotFound(params.user_id, params.vhost));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserVhostDeleteRoute = frame::route<&user_vhost_delete>("user-vhost-delete", kLogTarget);

}  // namespace ndd::methods::user
