/*
 * Reports the caller's own backlog of critical events as a number and the id of the latest one.
 * The user id comes from the caller context and not from the parameters, so a caller can ask only
 * about itself. The check for unrestricted access runs before a connection is used.
 */
#include "methods/security/security_event_critical_count.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/security/events.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_critical_count";
}

// The parameter has no name because its record has no fields and the body needs nothing from it.
boost::asio::awaitable<frame::MethodResult> security_event_critical_count(frame::RouteContext& ctx,
                                                                               SecurityEventCriticalCountParams) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "security-event-critical-count: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return unexpected(std::move(pool.error()));
  // Count and latest id come from the same database call, so the reply needs no second query.
  auto counted = co_await pool->with_connection(
      [&](db::Tx& tx) { return db::entities::security::count_critical_unacked(tx, uid); });
  if (!counted) co_return unexpected(error::DispatcherError(error::SecurityLogError::DbError(counted.error().text())));
  nlohmann::json out = nlohmann::json::object();
  out["count"] = counted->count;
  // An absent id is sent as null, so the key is present either way.
  out["latest_id"] = counted->latest_id ? nlohmann::json(*counted->latest_id) : nlohmann::json(nullptr);
  co_return out;
}

const frame::RouteRow kSecurityEventCriticalCountRoute = frame::route<&security_event_critical_count>("security-event-critical-count", kLogTarget);

}  // namespace ndd::methods::security
