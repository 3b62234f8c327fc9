/*
 * Lifts the lockout of one account for a caller without scope limits. The account is first looked
 * up among the active ones, then its failure count and both lockout times are reset in a second
 * database call, so an unknown or inactive id is answered before anything is written.
 */
#include "methods/user/user_unlock.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_unlock";
}

boost::asio::awaitable<frame::MethodResult> user_unlock(frame::RouteContext& ctx, UserUnlockParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-unlock: uid={}, target={}", uid, params.id);
  // Checked before the lookup, so a scoped caller learns nothing about which ids exist.
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  namespace store = db::entities::user;
  auto found =
      co_await frame::method_tx(ctx.db, kArea, "user-unlock",
                                [&](db::Tx& tx) { return store::find_user_by_id(tx, params.id, /*active_only=*/true); },
                                {.mode = frame::TxMode::Connection});
  if (!found) co_return unexpected(std::move(found.error()));
  if (!*found) co_return unexpected(error::UserError::UnlockUserNotFound());
  store::AnUserChanges cleared;
  // All three values go together: a count left standing would carry earlier failures into the next
  // round of attempts.
  cleared.failed_login_attempts = 0;
  // The empty Timestamp is assigned explicitly so that the change carries "no time"; a field left
  // unassigned would not ask for the stored time to be cleared.
  cleared.first_failed_at = std::optional<db::entities::Timestamp>();
  cleared.locked_until = std::optional<db::entities::Timestamp>();
  auto updated = co_await frame::method_tx(ctx.db, kArea, "user-unlock",
                                           [&](db::Tx& tx) { return store::update_user(tx, params.id, cleared); },
                                           {.mode = frame::TxMode::Connection});
  if (!updated) co_return unexpected(std::move(updated.error()));
  NLOG_INFO(kLogTarget, "user-unlock: uid={} unlocked id={}", uid, params.id);
  co_return nlohmann::json{{"id", params.id}};
}

const frame::RouteRow kUserUnlockRoute = frame::route<&user_unlock>("user-unlock", kLogTarget);

}  // namespace ndd::methods::user
