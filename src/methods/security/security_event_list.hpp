// security-event-list: one page of the security event log with the number of all matching events;
// each event says whether the caller has acknowledged it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "methods/security/event_filter.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

inline constexpr std::int64_t kEventPageMax = 10000;
inline constexpr std::int64_t kEventPageDefault = 10;

// The record as the client sends it, in positional order; the event category, severity and type
// are read as JSON first and by their own readers after.
struct SecurityEventListParamsWire {
  std::optional<nlohmann::json> objective;
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::optional<nlohmann::json> category;
  std::optional<nlohmann::json> severity;
  std::optional<std::int32_t> user_id;
  std::optional<nlohmann::json> event_type;
  std::optional<std::string> result;
  std::optional<bool> acknowledged;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> sort_order;

  static constexpr auto kFields = params::record<SecurityEventListParamsWire>(
      "Params",
      params::field("objective", &SecurityEventListParamsWire::objective),
      params::field("date_from", &SecurityEventListParamsWire::date_from),
      params::field("date_to", &SecurityEventListParamsWire::date_to),
      params::field("category", &SecurityEventListParamsWire::category),
      params::field("severity", &SecurityEventListParamsWire::severity),
      params::field("user_id", &SecurityEventListParamsWire::user_id),
      params::field("event_type", &SecurityEventListParamsWire::event_type),
      params::field("result", &SecurityEventListParamsWire::result),
      params::field("acknowledged", &SecurityEventListParamsWire::acknowledged),
      params::field("limit", &SecurityEventListParamsWire::limit),
      params::field("offset", &SecurityEventListParamsWire::offset),
      params::field("sort_order", &SecurityEventListParamsWire::sort_order)).positional_in_full();
};

struct SecurityEventListParams {
  std::optional<nlohmann::json> objective;  // present and not null: `events` keyed by id
  EventFilterFields filter;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> sort_order;  // "asc" or "desc"

  // The keys the client sends, for the route table.
  static constexpr auto kFields = SecurityEventListParamsWire::kFields;

  // Twelve fields by key or by position (objective, date_from, date_to, category, severity, user_id,
  // event_type, result, acknowledged, limit, offset, sort_order), then the field checks.
  static Result<SecurityEventListParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {count, events, total_count}; for unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_list(frame::RouteContext& ctx,
                                                                     SecurityEventListParams params);
// Its route row, "security-event-list".
extern const frame::RouteRow kSecurityEventListRoute;

}  // namespace ndd::methods::security
