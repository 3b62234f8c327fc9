#include "methods/security/security_event_acknowledge.hpp"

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_acknowledge";
}

boost::asio::awaitable<frame::MethodResult> security_event_acknowledge(frame::RouteContext& ctx,
                                                                            SecurityEventAcknowledgeParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "security-event-acknowledge: uid={}", uid);
  // A caller that may not read the cluster's log may not acknowledge its events either.
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return unexpected(std::move(pool.error()));
  const std::vector<std::int64_t> ids = params.event_ids.value_or(std::vector<std::int64_t>{});
  // One transaction (a long list is written in several statements): all of its rows or none.
  auto inserted = co_await pool->tx(
      [&](db::Tx& tx) { return db::entities::security::acknowledge_security_events(tx, uid, ids); });
  if (!inserted)
    co_return unexpected(error::DispatcherError(error::SecurityLogError::DbError(inserted.error().text())));
  nlohmann::json out = nlohmann::json::object();
  out["acknowledged"] = *inserted;
  co_return out;
}

const frame::RouteRow kSecurityEventAcknowledgeRoute = frame::route<&security_event_acknowledge>("security-event-acknowledge", kLogTarget);

}  // namespace ndd::methods::security
