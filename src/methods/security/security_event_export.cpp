/*
 * Exports filtered security events to a temporary CSV or JSON file and answers with a description
 * of that file. Parsing turns the wire parameters into a typed filter and collects the range
 * failures. The handler then counts the matches, settles the window, fetches the rows, renders
 * them in memory and writes them through the export area. Count and fetch use the same filter, so
 * the limit is judged on the set that is exported. The row list is released once the text is
 * rendered, before the file is written.
 */
#include "methods/security/security_event_export.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "methods/security/area.hpp"
#include "security_log/security_archive.hpp"
#include "security_log/security_log.hpp"
#include "db/entities/security/events.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "export_fs/file_export_response.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

namespace {

namespace ent = db::entities::security;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_export";
// The folder name handed to the export area for these files.
constexpr std::string_view kExportDir = "tmp-export";


// The order must match the cells listed in render_events_csv: nothing ties a name to its value but
// the position, so a column is added or moved in both places.
constexpr std::string_view kColumns[] = {"id",          "event_uuid", "ts",        "event_type", "user_id",
                                         "username",    "object_type", "object_id", "object_name", "result",
                                         "details",     "remote_ip",   "request_id", "record_hash"};

// Rounds down and not towards zero: 1.9 s gives 1, and -0.5 s, before the epoch, gives -1.
std::int64_t unix_secs(const db::entities::Timestamp& ts) {
  return std::chrono::floor<std::chrono::seconds>(ts).time_since_epoch().count();
}

// A text cell as a spreadsheet will not evaluate it.
std::string defused(std::string text) {
  // Only the first character decides. "=1+1" becomes "'=1+1", while "a=1" and an empty text pass
  // unchanged.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r'))
    text.insert(text.begin(), '\'');
  return text;
}

// Writes the comma before each field except the first, so no record ends in a stray comma. Every
// record, the last one included, ends in a single line feed.
void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    security_log::csv_field(out, fields[i]);
  }
  out += '\n';
}

// Null and empty text both give an empty cell; the CSV does not tell them apart.
std::string text_cell(const std::optional<std::string>& v) { return v ? defused(*v) : std::string(); }

}  // namespace

// The header record is written first and does not depend on the rows, so an export without matches
// is still a CSV with its column names.
std::string render_events_csv(const std::vector<ent::SecuritySecurityEventLogRow>& rows) {
  std::string out;
  append_csv_record(out, std::vector<std::string>(std::begin(kColumns), std::end(kColumns)));
  for (const auto& e : rows) {
    // Text cells are defused before append_csv_record passes them to the CSV writer, so the added
    // apostrophe is part of the field. Numbers and UUIDs are formatted here from typed values and
    // go in as they are.
    append_csv_record(out, {
                               std::to_string(e.id),
                               e.event_uuid.to_string(),
                               std::to_string(unix_secs(e.ts)),
                               defused(e.event_type),
                               e.user_id ? std::to_string(*e.user_id) : std::string(),
                               text_cell(e.username),
                               text_cell(e.object_type),
                               text_cell(e.object_id),
                               text_cell(e.object_name),
                               defused(e.result),
                               e.details ? defused(e.details->dump()) : std::string(),
                               e.remote_ip ? defused(e.remote_ip->to_string()) : std::string(),
                               e.request_id ? e.request_id->to_string() : std::string(),
                               text_cell(e.record_hash),
                           });
  }
  return out;
}

// Without rows the result is "[]". Values are not defused here, as that prefix is meant for
// spreadsheets and would alter the data.
std::string render_events_json(const std::vector<ent::SecuritySecurityEventLogRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : rows) out.push_back(security_log::security_event_fields_json(e));
  return out.dump();
}

// Works in three stages: decode the wire form, turn the category, severity and event type into
// their typed forms, then check the filter with limit and offset. A failure in an early stage
// hides those of later ones.
Result<SecurityEventExportParams, error::DispatcherError> SecurityEventExportParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto wire = params::parse_params<SecurityEventExportParamsWire>(request);
  if (!wire) return unexpected(std::move(wire.error()));
  auto named = read_named_fields(wire->category, wire->severity, wire->event_type);
  if (!named) return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(named.error())));
  // The braces fill the members by position, so this order must follow the declaration. Strings
  // are moved out of wire, which is not read again.
  SecurityEventExportParams p{{wire->date_from, wire->date_to, std::move(named->category), std::move(named->severity),
                               wire->user_id, named->event_type, std::move(wire->result), wire->acknowledged},
                              std::move(wire->format),
                              wire->limit,
                              wire->offset};
  // Gathers every failure the check reports, so the caller sees them together, one per line.
  std::vector<std::string> failures;
  check_filter_fields(p.filter, p.limit, p.offset, kExportMaxEvents, failures);
  if (!failures.empty())
    return unexpected(error::DispatcherError::JsonRpcValidationError(fmt::format("{}", fmt::join(failures, "\n"))));
  return p;
}

boost::asio::awaitable<frame::MethodResult> security_event_export(frame::RouteContext& ctx,
                                                                       SecurityEventExportParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "security-event-export: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return unexpected(std::move(pool.error()));

  // The filter is built for this caller: the uid is handed in along with the fields.
  const ent::SecurityEventFilter filter = params.filter.to_filter(uid);
  auto total = co_await pool->with_connection([&](db::Tx& tx) { return ent::count_security_events(tx, filter); });
  if (!total) co_return unexpected(frame::area_db_error(kArea, "security-event-export", total.error()));

  // A given limit is held between 1 and kExportMaxEvents, and the total then no longer matters.
  // Without a limit, a total above the maximum is refused and not cut short, so nobody takes a
  // partial file for a complete one; a total equal to the maximum still passes.
  std::int64_t window = kExportMaxEvents;
  if (params.limit) {
    window = std::clamp<std::int64_t>(*params.limit, 1, kExportMaxEvents);
  } else if (*total > kExportMaxEvents) {
    co_return unexpected(error::DispatcherError(error::SecurityLogError::ExportLimitExceeded(
        fmt::format("Total records {} exceeds maximum {}. Use limit/offset for pagination.", *total,
                    kExportMaxEvents))));
  }
  // An absent, zero or negative offset starts at the first match.
  const std::int64_t skip = params.offset && *params.offset > 0 ? *params.offset : 0;

  auto rows = co_await pool->with_connection(
      [&](db::Tx& tx) { return ent::export_security_events(tx, filter, window, skip); });
  if (!rows) co_return unexpected(frame::area_db_error(kArea, "security-event-export", rows.error()));

  // Any format other than exactly "json" is rendered as CSV.
  const bool json = params.format == "json";
  const std::string_view extension = json ? "json" : "csv";
  const std::string_view content_type = json ? "application/json" : "text/csv";
  std::string content = json ? render_events_json(*rows) : render_events_csv(*rows);
  // clear destroys the rows but keeps the vector's buffer; shrink_to_fit asks for that back too.
  // Otherwise rows and rendered text would both be held during the write.
  rows->clear();
  rows->shrink_to_fit();
  // The name offered for the download, dated by the system clock in UTC. Two exports on one day
  // share it, which does no harm because the stored file is named separately.
  const std::string filename =
      fmt::format("security-events-{:%Y-%m-%d}.{}",
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), extension);

  // Both are needed below: the area does the writing, and the file pool is dereferenced in that
  // call.
  const auto& area = ctx.export_area();
  if (!area.initialized() || !ctx.file_pool())
    co_return unexpected(error::DispatcherError::ConfigError("ExportFs not initialized"));
  // The stored name is the parsed request id only: nothing the caller wrote reaches the path.
  auto written = co_await area.write_export(*ctx.file_pool(), std::string(kExportDir),
                                            ctx.request.id.to_string(), std::string(extension), std::move(content),
                                            std::nullopt, /*auto_delete=*/true);
  if (!written)
    co_return unexpected(error::DispatcherError(error::SecurityLogError::FileWriteError(written.error().text)));
  // The final true matches the auto_delete given to write_export, so the reply describes the file
  // as it was stored.
  co_return export_fs::FileExportResponse::from_exported(*written, std::string(content_type), filename, true).to_json();
}

const frame::RouteRow kSecurityEventExportRoute = frame::route<&security_event_export>("security-event-export", kLogTarget);

}  // namespace ndd::methods::security
