/*
 * Turns a request into a filter, a page and an order, and answers that page of events with the
 * total. Parsing goes in two steps, the plain record first and the category, severity and type
 * after it. The handler then bounds the page, reads rows and count with the same filter, and
 * shapes the events as an array or as an object keyed by id.
 */
#include "methods/security/security_event_list.hpp"

#include <string_view>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "methods/security/area.hpp"
#include "security_log/security_log.hpp"
#include "db/entities/security/events.hpp"
#include "frame/caller.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_list";


}  // namespace

Result<SecurityEventListParams, error::DispatcherError> SecurityEventListParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto wire = params::parse_params<SecurityEventListParamsWire>(request);
  if (!wire) return unexpected(std::move(wire.error()));
  // A failure here returns at once, so the checks collected further down are not reported along
  // with it.
  auto named = read_named_fields(wire->category, wire->severity, wire->event_type);
  if (!named) return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(named.error())));
  // Filled by position: the inner braces follow the declared order of EventFilterFields, so moving
  // a field there shifts the values here. Parts of wire and named are moved out and must not be
  // read afterwards.
  SecurityEventListParams p{std::move(wire->objective),
                            {wire->date_from, wire->date_to, std::move(named->category), std::move(named->severity),
                             wire->user_id, named->event_type, std::move(wire->result), wire->acknowledged},
                            wire->limit,
                            wire->offset,
                            std::move(wire->sort_order)};
  std::vector<std::string> failures;
  check_filter_fields(p.filter, p.limit, p.offset, kEventPageMax, failures);
  // The match is exact, so "ASC" is refused, while an absent order passes.
  if (p.sort_order && *p.sort_order != "asc" && *p.sort_order != "desc")
    failures.push_back(fmt::format("sort_order: Validation error: invalid_sort_order [{{\"value\": {}}}]",
                                   nlohmann::json(*p.sort_order).dump()));
  if (!failures.empty())
    return unexpected(error::DispatcherError::JsonRpcValidationError(fmt::format("{}", fmt::join(failures, "\n"))));
  return p;
}

boost::asio::awaitable<frame::MethodResult> security_event_list(frame::RouteContext& ctx,
                                                                     SecurityEventListParams params) {
  namespace ent = db::entities::security;
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "security-event-list: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return unexpected(std::move(pool.error()));

  const ent::SecurityEventFilter filter = params.filter.to_filter(uid);
  // Bounds the page again whatever the parameters hold: 0 becomes 1, 20000 becomes 10000, and an
  // absent limit gives 10.
  const std::int64_t limit =
      params.limit ? std::clamp<std::int64_t>(*params.limit, 1, kEventPageMax) : kEventPageDefault;
  const std::int64_t offset = params.offset && *params.offset > 0 ? *params.offset : 0;
  // An empty optional never equals "asc", so an absent order means descending.
  const auto order = params.sort_order == "asc" ? ent::SortDirection::Ascending : ent::SortDirection::Descending;

  // The page and the total, one after the other on one connection.
  auto read = co_await frame::method_tx(
      *pool, kArea, "security-event-list",
      [&](db::Tx& tx) -> Result<std::pair<std::vector<ent::SecurityEventListRow>, std::int64_t>, db::DbError> {
        auto rows = ent::list_security_events(tx, filter, order, limit, offset);
        if (!rows) return unexpected(std::move(rows.error()));
        // The count takes no limit or offset: a page of 10 out of 57 matches gives count 10 and
        // total_count 57.
        auto total = ent::count_security_events(tx, filter);
        if (!total) return unexpected(std::move(total.error()));
        return std::pair{std::move(*rows), *total};
      },
      {.mode = frame::TxMode::Connection});
  if (!read) co_return unexpected(std::move(read.error()));
  // These names refer into read, which has to stay alive until the answer is built.
  const auto& [rows, total] = *read;

  nlohmann::json events = params.objective ? nlohmann::json::object() : nlohmann::json::array();
  for (const auto& row : rows) {
    if (params.objective) {
      // The JSON object sorts its keys as text, so the requested order survives only in the array
      // form: "10" comes before "9" here.
      events[std::to_string(row.event.id)] = security_log::security_event_to_json(row);
    } else {
      events.push_back(security_log::security_event_to_json(row));
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["count"] = rows.size();
  out["events"] = std::move(events);
  out["total_count"] = total;
  co_return out;
}

const frame::RouteRow kSecurityEventListRoute = frame::route<&security_event_list>("security-event-list", kLogTarget);

}  // namespace ndd::methods::security
