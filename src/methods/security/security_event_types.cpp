/*
 * Lists the event types from the security database, either as an array or as an object keyed by
 * code. Both forms hold the same items, so the choice affects only how a client finds them.
 */
#include "methods/security/security_event_types.hpp"

#include <string_view>

#include "db/entities/security/events.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/security/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_types";
}

boost::asio::awaitable<frame::MethodResult> security_event_types(frame::RouteContext& ctx,
                                                                      SecurityEventTypesParams params) {
  NLOG_DEBUG(kLogTarget, "security-event-types: uid={}", ctx.caller.uid);
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto rows = co_await pool->with_connection(
      [](db::Tx& tx) { return db::entities::security::list_security_event_types(tx); });
  if (!rows) co_return std::unexpected(frame::area_db_error(kArea, "security-event-types", rows.error()));

  // Only the presence of the value counts, not what it holds.
  const bool objective_form = params.objective.has_value();
  // Set up front so that an empty table answers {} or [] and not null.
  nlohmann::json out = objective_form ? nlohmann::json::object() : nlohmann::json::array();
  for (const auto& row : *rows) {
    nlohmann::json item = nlohmann::json::object();
    item["code"] = row.code;
    item["category_id"] = row.category_id;
    item["name_ru"] = row.name_ru;
    item["severity_id"] = row.severity_id;
    if (objective_form) {
      // Should a code occur twice, the later row replaces the earlier one here, while the array
      // keeps both. The item still carries its code, so it can be read without its key.
      out[row.code] = std::move(item);
    } else {
      out.push_back(std::move(item));
    }
  }
  co_return out;
}

const frame::RouteRow kSecurityEventTypesRoute = frame::route<&security_event_types>("security-event-types", kLogTarget);

}  // namespace ndd::methods::security
