/*
 * Answers the active accounts as one JSON object. After the grant check it clears ended locks,
 * loads the rows in a single store call and turns each into its description with user_info.
 */
#include "methods/user/user_list.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/user_info.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_list";
}

boost::asio::awaitable<frame::MethodResult> user_list(frame::RouteContext& ctx) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-list: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Awaited before the query so that the rows already reflect the cleared locks.
  co_await reset_expired_locks(ctx);
  auto rows = co_await frame::method_tx(
      ctx.db, kArea, "user-list", [](db::Tx& tx) { return db::entities::user::list_users(tx, /*active_only=*/true); },
      {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Starting from an explicit object makes the answer {} and not null when there are no accounts.
  nlohmann::json out = nlohmann::json::object();
  // JSON keys are strings, and nlohmann::json sorts them as text: account 10 comes before account
  // 2.
  for (const auto& row : *rows) out[std::to_string(row.id)] = user_info(row);
  co_return out;
}

const frame::RouteRow kUserListRoute = frame::route<&user_list>("user-list", kLogTarget);

}  // namespace ndd::methods::user
