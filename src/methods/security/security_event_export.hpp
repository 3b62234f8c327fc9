// security-event-export: writes the matching security events into one CSV or JSON file of the
// export area ("tmp-export") and answers where it lies, with its size and checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/security/events.hpp"
#include "frame/route_context.hpp"
#include "methods/security/event_filter.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

inline constexpr std::int64_t kExportMaxEvents = 100000;

// The record as the client sends it, in positional order; the event category, severity and type
// are read as JSON first and by their own readers after.
struct SecurityEventExportParamsWire {
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::optional<nlohmann::json> category;
  std::optional<nlohmann::json> severity;
  std::optional<std::int32_t> user_id;
  std::optional<nlohmann::json> event_type;
  std::optional<std::string> result;
  std::optional<bool> acknowledged;
  std::optional<std::string> format;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  static constexpr auto kFields = params::record<SecurityEventExportParamsWire>(
      "Params",
      params::field("date_from", &SecurityEventExportParamsWire::date_from),
      params::field("date_to", &SecurityEventExportParamsWire::date_to),
      params::field("category", &SecurityEventExportParamsWire::category),
      params::field("severity", &SecurityEventExportParamsWire::severity),
      params::field("user_id", &SecurityEventExportParamsWire::user_id),
      params::field("event_type", &SecurityEventExportParamsWire::event_type),
      params::field("result", &SecurityEventExportParamsWire::result),
      params::field("acknowledged", &SecurityEventExportParamsWire::acknowledged),
      params::field("format", &SecurityEventExportParamsWire::format),
      params::field("limit", &SecurityEventExportParamsWire::limit),
      params::field("offset", &SecurityEventExportParamsWire::offset)).positional_in_full();
};

struct SecurityEventExportParams {
  EventFilterFields filter;
  std::optional<std::string> format;  // "json" selects JSON; anything else CSV
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  // The keys the client sends, for the route table.
  static constexpr auto kFields = SecurityEventExportParamsWire::kFields;

  // Eleven fields by key or by position (date_from, date_to, category, severity, user_id,
  // event_type, result, acknowledged, format, limit, offset), then the field checks.
  static Result<SecurityEventExportParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The file contents. CSV: a header and one line per event, fields quoted only when they hold a
// comma, a quote or a line break; a text cell that a spreadsheet would take for a formula (its
// first character one of = + - @, a tab or a carriage return) is prefixed with '. JSON: one
// compact array of objects with sorted keys.
std::string render_events_csv(const std::vector<db::entities::security::SecuritySecurityEventLogRow>& rows);
std::string render_events_json(const std::vector<db::entities::security::SecuritySecurityEventLogRow>& rows);

// The file's FileExportResponse; for unrestricted callers only. The file is named by the request
// id: "<id>.csv" or "<id>.json".
boost::asio::awaitable<frame::MethodResult> security_event_export(frame::RouteContext& ctx,
                                                                       SecurityEventExportParams params);
// Its route row, "security-event-export".
extern const frame::RouteRow kSecurityEventExportRoute;

}  // namespace ndd::methods::security
