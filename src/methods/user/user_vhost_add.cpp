/*
 * Adds a virtual host name to a user. The length is checked while the request is decoded, so a bad
 * name never reaches the method; the method then admits only unrestricted callers and inserts one
 * row, leaving it to the database to detect a duplicate.
 */
#include "methods/user/user_vhost_add.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/types/text.hpp"
#include "db/entities/session/auth_events.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_vhost_add";
}

bool is_vhost_length_ok(std::string_view vhost) {
  // Characters are counted, not bytes: five two-byte characters take 10 bytes and pass as 5, while
  // four of them take 8 bytes and are still too short.
  const std::size_t chars = core::types::char_count(vhost);
  return chars >= 5 && chars <= 512;
}

Result<UserVhostAddParams, error::DispatcherError> UserVhostAddParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto p = params::parse_params<UserVhostAddParams>(request);
  if (!p) return p;
  if (!is_vhost_length_ok(p->vhost)) return unexpected(error::UserError::VhostAddBadLength());
  return p;
}

boost::asio::awaitable<frame::MethodResult> user_vhost_add(frame::RouteContext& ctx,
                                                                UserVhostAddParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-vhost-add: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  namespace store = db::entities::session;
  auto added = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // The conflict is recognised from the failed insert instead of a lookup beforehand, so of
        // two equal requests running at once the later one still gets the duplicate answer. Other
        // failures keep the database's text.
        if (store::is_user_vhost_conflict(e)) return error::UserError::VhostAddDuplicate(params.user_id, params.vhost);
        return error::UserError::DbError(e.text());
      },
      [&](db::Tx& tx) {
        return store::insert_user_vhost(tx, {params.user_id, params.vhost});
      },
      frame::TxMode::Connection);
  if (!added) co_return unexpected(std::move(added.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserVhostAddRoute = frame::route<&user_vhost_add>("user-vhost-add", kLogTarget);

}  // namespace ndd::methods::user
