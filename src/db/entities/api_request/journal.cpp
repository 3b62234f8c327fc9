#include "db/entities/api_request/journal.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::api_request {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::db::entities::api_request";

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

// An optional column the statement does not return reads as absent, like a NULL.
template <class T>
std::optional<T> opt(const Row& row, const std::string& name) {
  if (!row.has_column(name)) return std::nullopt;
  return row.get<std::optional<T>>(name);
}

// Why the text is not a UUID, for "invalid rpc_id UUID: {}".
std::string uuid_parse_message(std::string_view text) {
  switch (text.size()) {
    case 32: case 36: case 38: case 45:
      return fmt::format("invalid character or group layout in \"{}\"", text);
    default:
      return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}",
                         text.size());
  }
}

std::vector<std::string> uuid_texts(const std::vector<core::Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

Result<std::vector<UnrepliedRequest>, DbError> decode_unreplied(const Rows& rows) {
  std::vector<UnrepliedRequestRow> decoded;
  decoded.reserve(rows.size());
  try {
    for (const Row& row : rows) decoded.push_back(UnrepliedRequestRow::decode(row));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return collect_unreplied_requests(std::move(decoded));
}

}  // namespace

ManagementApiRequestRow ManagementApiRequestRow::decode(const Row& row, std::string_view prefix) {
  ManagementApiRequestRow r;
  r.id = row.get<core::Uuid>(col(prefix, "id"));
  r.ts = row.get<Timestamp>(col(prefix, "ts"));
  r.method = row.get<std::string>(col(prefix, "method"));
  r.params = opt<nlohmann::json>(row, col(prefix, "params"));
  r.replied = row.get<std::optional<bool>>(col(prefix, "replied")).value_or(false);
  r.process_result = opt<std::int32_t>(row, col(prefix, "process_result"));
  r.response = opt<nlohmann::json>(row, col(prefix, "response"));
  r.reply_time = opt<Timestamp>(row, col(prefix, "reply_time"));
  r.sync_req = row.get<std::optional<bool>>(col(prefix, "sync_req")).value_or(true);
  r.an_user = row.get<std::int32_t>(col(prefix, "an_user"));
  return r;
}

UnrepliedRequestRow UnrepliedRequestRow::decode(const Row& row, std::string_view prefix) {
  UnrepliedRequestRow r;
  r.id = row.get<core::Uuid>(col(prefix, "id"));
  r.method = row.get<std::string>(col(prefix, "method"));
  r.params = opt<nlohmann::json>(row, col(prefix, "params"));
  r.sync_req = opt<bool>(row, col(prefix, "sync_req"));
  r.ts = row.get<Timestamp>(col(prefix, "ts"));
  return r;
}

ReplyStateRow ReplyStateRow::decode(const Row& row, std::string_view prefix) {
  return {opt<bool>(row, col(prefix, "replied")),
          opt<std::int32_t>(row, col(prefix, "process_result"))};
}

std::vector<UnrepliedRequest> collect_unreplied_requests(std::vector<UnrepliedRequestRow> rows) {
  std::vector<UnrepliedRequest> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.push_back({r.id, std::move(r.method), std::move(r.params), r.sync_req.value_or(true), r.ts});
  }
  return out;
}

// Only a row without an outcome is completed: an answered row, a time-out among them, keeps
// the outcome that committed first.
constexpr std::string_view kCompleteRequest =
    "UPDATE management.api_request SET replied = true, process_result = $1, response = $2, "
    "reply_time = $3 WHERE id = $4 AND (replied = false OR replied IS NULL)";

// RETURNING tells complete_request which outcome kept the row.
constexpr std::string_view kRecordLateReply =
    "UPDATE management.api_request "
    "SET response = jsonb_set(coalesce(response, '{}'::jsonb), '{late_reply}', $1::jsonb, true) "
    "WHERE id = $2 RETURNING process_result";

namespace {

// nullopt: no row; otherwise the row's process_result.
Result<std::optional<std::optional<std::int32_t>>, DbError> store_late_reply(
    Tx& tx, const core::Uuid& id, const nlohmann::json& reply) {
  auto rows = tx.execute(kRecordLateReply, reply, id);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<std::optional<std::int32_t>>{};
  try {
    return std::optional<std::optional<std::int32_t>>(
        std::in_place, (*rows)[0].get<std::optional<std::int32_t>>("process_result"));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

}  // namespace

Result<void, DbError> complete_request(Tx& tx, std::string_view rpc_id, std::int32_t process_result,
                                       const nlohmann::json& response) {
  const auto id = core::Uuid::parse(rpc_id);
  if (!id) {
    return unexpected(DbError::custom(fmt::format("invalid rpc_id UUID: {}", uuid_parse_message(rpc_id))));
  }
  const Timestamp now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  auto updated = tx.execute(kCompleteRequest, process_result, response, now, *id);
  if (!updated) return unexpected(updated.error());
  if (updated->affected_rows() > 0) return {};

  auto late = store_late_reply(tx, *id, response);
  if (!late) return unexpected(late.error());
  if (!*late) {
    NLOG_WARN(kTarget, "complete_request: api_request not found for rpc_id={}, skipping", rpc_id);
    return {};
  }
  const auto outcome = **late;
  if (outcome == kTimeoutNoAgentReply || outcome == kReplyWithoutTrackedRequest) {
    NLOG_WARN(kTarget,
              "complete_request: terminal timeout outcome preserved for rpc_id={}, recording late reply",
              rpc_id);
  } else {
    NLOG_WARN(kTarget,
              "complete_request: api_request already replied for rpc_id={}, recording late reply",
              rpc_id);
  }
  return {};
}

Result<bool, DbError> record_late_reply(Tx& tx, const core::Uuid& id, const nlohmann::json& reply) {
  auto late = store_late_reply(tx, id, reply);
  if (!late) return unexpected(late.error());
  return late->has_value();
}

constexpr std::string_view kFetchUnrepliedByIds =
    "SELECT id, method, params, sync_req, ts FROM management.api_request "
    "WHERE id = ANY($1::uuid[]) AND replied = false";

Result<std::vector<UnrepliedRequest>, DbError> fetch_unreplied_by_ids(
    Tx& tx, const std::vector<core::Uuid>& ids) {
  if (ids.empty()) return std::vector<UnrepliedRequest>{};
  auto rows = tx.query(kFetchUnrepliedByIds, uuid_texts(ids));
  if (!rows) return unexpected(rows.error());
  return decode_unreplied(*rows);
}

constexpr std::string_view kFetchStaleUnreplied =
    "SELECT id, method, params, sync_req, ts FROM management.api_request "
    "WHERE replied = false AND ts < $1 ORDER BY ts ASC LIMIT 500";

Result<std::vector<UnrepliedRequest>, DbError> fetch_stale_unreplied(Tx& tx,
                                                                     std::chrono::seconds timeout) {
  const Timestamp cutoff = std::chrono::time_point_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now()) -
                           timeout;
  auto rows = tx.query(kFetchStaleUnreplied, cutoff);
  if (!rows) return unexpected(rows.error());
  return decode_unreplied(*rows);
}

constexpr std::string_view kFailRequestTimeout =
    "UPDATE management.api_request SET replied = true, process_result = $1, response = $2, "
    "reply_time = $3 WHERE id = $4 AND replied = false";

Result<bool, DbError> fail_request_timeout(Tx& tx, const core::Uuid& id, std::int32_t code,
                                           const nlohmann::json& error_reply) {
  const Timestamp now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  auto rows = tx.execute(kFailRequestTimeout, code, error_reply, now, id);
  if (!rows) return unexpected(rows.error());
  return rows->affected_rows() > 0;
}

constexpr std::string_view kFetchReplyState =
    "SELECT replied, process_result FROM management.api_request WHERE id = $1";

Result<std::optional<ReplyStateRow>, DbError> fetch_reply_state(Tx& tx, const core::Uuid& id) {
  auto rows = tx.query(kFetchReplyState, id);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<ReplyStateRow>{};
  try {
    return std::optional{ReplyStateRow::decode((*rows)[0])};
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

constexpr std::string_view kFindApiRequestById =
    "SELECT id, ts, method, params, replied, process_result, response, reply_time, sync_req, "
    "an_user FROM management.api_request WHERE id = $1 LIMIT 1";

Result<std::optional<ManagementApiRequestRow>, DbError> find_api_request_by_id(
    Tx& tx, const core::Uuid& id) {
  auto rows = tx.query(kFindApiRequestById, id);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<ManagementApiRequestRow>{};
  try {
    return std::optional{ManagementApiRequestRow::decode((*rows)[0])};
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

}  // namespace ndd::db::entities::api_request
