/*
 * Ends sessions of the calling user and answers {"result": true} whether or not a row was removed.
 * The uid comes from the caller held in the route context, so the request's own parameter decides
 * only the scope, one session or all of them. When there is something to delete, the statement
 * runs through frame::method_tx, and the number of removed sessions goes to the log, not to the
 * client.
 */
#include "methods/auth/auth_logout.hpp"

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/gate.hpp"
#include "db/entities/session/sessions.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::auth {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::auth::auth_logout";
}

boost::asio::awaitable<frame::MethodResult> auth_logout(frame::RouteContext& ctx, AuthLogoutParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "auth-logout: uid={}, all={}", uid, params.all);
  std::uint64_t removed = 0;
  if (params.all || ctx.caller.session_cookie) {
    const auto& cookie = ctx.caller.session_cookie;
    // One statement standing alone; the cookie delete also names the caller, so a logout can only
    // ever end the caller's own session.
    auto deleted = co_await frame::method_tx(
        ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
        [&](db::Tx& tx) {
          // The cookie is dereferenced only when all is false, and the enclosing condition then
          // guarantees that it is present.
          return params.all ? db::entities::session::delete_user_sessions(tx, uid)
                            : ndd::auth::logout_session(tx, *cookie, uid);
        },
        frame::TxMode::Connection);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    removed = *deleted;
  }
  NLOG_INFO(kLogTarget, "auth-logout done: uid={}, all={}, sessions_removed={}", uid, params.all, removed);
  co_return nlohmann::json{{"result", true}};
}

const frame::RouteRow kAuthLogoutRoute = frame::route<&auth_logout>("auth-logout", kLogTarget);

}  // namespace ndd::methods::auth
