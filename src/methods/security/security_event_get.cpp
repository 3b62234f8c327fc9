/*
 * Looks up one event for the caller and answers it as JSON. The handler turns away restricted
 * callers before it asks for a pool, runs a single read on one connection, and hands the row to
 * the same converter that the event list uses.
 */
#include "methods/security/security_event_get.hpp"

#include <string_view>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "methods/security/area.hpp"
#include "security_log/security_log.hpp"
#include "db/entities/security/events.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_get";
}

boost::asio::awaitable<frame::MethodResult> security_event_get(frame::RouteContext& ctx,
                                                                    SecurityEventGetParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "security-event-get: uid={}, id={}", uid, params.id);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return unexpected(std::move(pool.error()));
  // Two layers come back: the outer one fails on a database error, the inner one is empty when no
  // event has this id. Both are tested, in that order, before **row is read.
  auto row = co_await pool->with_connection(
      [&](db::Tx& tx) { return db::entities::security::find_security_event(tx, uid, params.id); });
  if (!row) co_return unexpected(frame::area_db_error(kArea, "security-event-get", row.error()));
  if (!*row) co_return unexpected(error::DispatcherError(error::SecurityLogError::SecurityEventNotFound()));
  co_return security_log::security_event_to_json(**row);
}

const frame::RouteRow kSecurityEventGetRoute = frame::route<&security_event_get>("security-event-get", kLogTarget);

}  // namespace ndd::methods::security
