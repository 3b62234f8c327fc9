/*
 * Reads journal rows and stores the outcomes of requests. The open-request fetches run a query,
 * decode its rows and turn them into UnrepliedRequest values through one shared step. Completion
 * and time-out are single guarded updates, so whichever commits first keeps the row and the other
 * changes nothing. A reply that loses is still kept by complete_request, beside the stored outcome
 * under its own key in the response. Sweeps over open requests take rows claimed by the given
 * instance, or rows old enough to count as abandoned by whoever claimed them.
 */
#include "db/entities/api_request/journal.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::api_request {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::api_request";

}  // namespace

// Explains a failure of core::Uuid::parse, and is meant to be called only after one. The four
// lengths are those parse accepts, so with one of them the fault must lie in the characters; a
// text of 35 characters is reported by its length instead. The two lists have to change together.
std::string uuid_parse_message(std::string_view text) {
  switch (text.size()) {
    case 32: case 36: case 38: case 45:
      return fmt::format("invalid character or group layout in \"{}\"", text);
    default:
      return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}",
                         text.size());
  }
}

namespace {

// Texts, because the query casts its parameter with $1::uuid[].
std::vector<std::string> uuid_texts(const std::vector<core::Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

// The common last step of the fetches for open requests: a read error passes through unchanged,
// and rows go on to have their NULLs settled.
Result<std::vector<UnrepliedRequest>, DbError> collected(Result<std::vector<UnrepliedRequestRow>, DbError> rows) {
  if (!rows) return unexpected(std::move(rows.error()));
  return collect_unreplied_requests(std::move(*rows));
}

// The outcome a late reply found on the row.
struct LateReplyRow {
  // Empty when the row was marked replied without an outcome being stored.
  std::optional<std::int32_t> process_result;
  static Result<LateReplyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return LateReplyRow{field<std::optional<std::int32_t>>(row, p, "process_result")}; });
  }
};

// A missing outcome is not a time-out; testing it first also guards the dereference.
bool is_terminal_timeout(std::optional<std::int32_t> outcome) {
  return outcome && std::ranges::find(kTerminalTimeoutOutcomes, *outcome) != std::ranges::end(kTerminalTimeoutOutcomes);
}

}  // namespace

Result<ManagementApiRequestRow, DbError> ManagementApiRequestRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    ManagementApiRequestRow r;
    r.id = field<core::Uuid>(row, p, "id");
    r.ts = field<Timestamp>(row, p, "ts");
    r.method = field<std::string>(row, p, "method");
    r.params = field<std::optional<nlohmann::json>>(row, p, "params");
    // Required columns whose NULL still reads: the column must be there.
    r.replied = row.get<std::optional<bool>>(prefixed_name(p, "replied")).value_or(false);
    r.process_result = field<std::optional<std::int32_t>>(row, p, "process_result");
    r.response = field<std::optional<nlohmann::json>>(row, p, "response");
    r.reply_time = field<std::optional<Timestamp>>(row, p, "reply_time");
    // NULL reads as true, the same choice collect_unreplied_requests makes, so a request looks the
    // same through either path.
    r.sync_req = row.get<std::optional<bool>>(prefixed_name(p, "sync_req")).value_or(true);
    r.an_user = field<std::int32_t>(row, p, "an_user");
    return r;
  });
}

Result<UnrepliedRequestRow, DbError> UnrepliedRequestRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Values are matched to members by position, so this order must follow the declaration. A NULL
    // sync_req stays empty here and is settled in collect_unreplied_requests.
    return UnrepliedRequestRow{field<core::Uuid>(row, p, "id"), field<std::string>(row, p, "method"),
                               field<std::optional<nlohmann::json>>(row, p, "params"),
                               field<std::optional<bool>>(row, p, "sync_req"), field<Timestamp>(row, p, "ts")};
  });
}

// NULL is kept apart from false here, whereas ManagementApiRequestRow reads a NULL replied as
// false.
Result<ReplyStateRow, DbError> ReplyStateRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ReplyStateRow{field<std::optional<bool>>(row, p, "replied"),
                         field<std::optional<std::int32_t>>(row, p, "process_result")};
  });
}

// Takes the rows by value so that the method and the request JSON can be moved out rather than
// copied.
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
    "UPDATE management.api_request SET replied = $5, process_result = $1, response = $2, "
    "reply_time = $3 WHERE id = $4 AND (replied = false OR replied IS NULL) AND process_result IS NULL";

// RETURNING tells complete_request which outcome kept the row.
constexpr std::string_view kRecordLateReply =
    "UPDATE management.api_request "
    "SET response = jsonb_set(coalesce(response, '{}'::jsonb), '{late_reply}', $1::jsonb, true) "
    "WHERE id = $2 RETURNING process_result";

namespace {

// nullopt: no row; otherwise what the row holds.
Result<std::optional<LateReplyRow>, DbError> store_late_reply(Tx& tx, const core::Uuid& id,
                                                             const nlohmann::json& reply) {
  // jsonb_set gives NULL for a NULL input, hence the coalesce to an empty object. A stored {"a":1}
  // with reply {"b":2} becomes {"a":1,"late_reply":{"b":2}}; a further late reply replaces the
  // earlier one. process_result, replied and reply_time stay untouched.
  auto row = read_one<LateReplyRow>(tx, kRecordLateReply, reply, id);
  if (!row) return unexpected(row.error().as(DbErrorKind::Execution));
  return row;
}

}  // namespace

// Tries the guarded update first, and only when it changes no row looks for the reason. True means
// this call stored the outcome. False covers both an unknown id and a row that was already
// finished, each with a warning in the log.
Result<bool, DbError> complete_request(Tx& tx, std::string_view rpc_id, std::int32_t process_result,
                                       const nlohmann::json& response, bool replied) {
  const auto id = core::Uuid::parse(rpc_id);
  if (!id) {
    return unexpected(DbError::custom(fmt::format("invalid rpc_id UUID: {}", uuid_parse_message(rpc_id))));
  }
  // Cut to microseconds, the resolution of a PostgreSQL timestamp.
  const Timestamp now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  auto updated = rows_affected(tx, kCompleteRequest, process_result, response, now, *id, replied);
  if (!updated) return unexpected(std::move(updated.error()));
  if (*updated > 0) return true;

  // No row changed, so either the id is unknown or the row is already finished. This statement has
  // no guard on the outcome: it reaches any existing row, and its returned row tells the two cases
  // apart.
  auto late = store_late_reply(tx, *id, response);
  if (!late) return unexpected(std::move(late.error()));
  if (!*late) {
    NLOG_WARN(kLogTarget, "complete_request: api_request not found for rpc_id={}, skipping", rpc_id);
    return false;
  }
  // The late reply is already stored at this point; the branches differ only in what they log.
  if (is_terminal_timeout((*late)->process_result)) {
    NLOG_WARN(kLogTarget,
              "complete_request: terminal timeout outcome preserved for rpc_id={}, recording late reply",
              rpc_id);
  } else {
    NLOG_WARN(kLogTarget,
              "complete_request: api_request already replied for rpc_id={}, recording late reply",
              rpc_id);
  }
  return false;
}

// The LEFT JOIN keeps a request whose an_user has no matching user row; its username is then
// empty.
constexpr std::string_view kFetchAuditSubject =
    "SELECT r.id, r.method, r.params, r.an_user, u.name AS username FROM management.api_request r "
    "LEFT JOIN management.an_user u ON u.id = r.an_user WHERE r.id = $1";

Result<AuditSubject, DbError> AuditSubject::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return AuditSubject{field<core::Uuid>(row, p, "id"), field<std::string>(row, p, "method"),
                        field<std::optional<nlohmann::json>>(row, p, "params"), field<std::int32_t>(row, p, "an_user"),
                        field<std::optional<std::string>>(row, p, "username")};
  });
}

Result<std::optional<AuditSubject>, DbError> fetch_audit_subject(Tx& tx, const core::Uuid& id) {
  return read_one<AuditSubject>(tx, kFetchAuditSubject, id);
}

// Adds the reply whatever state the row is in and never completes an open request, unlike
// complete_request. False means that no row has the id.
Result<bool, DbError> record_late_reply(Tx& tx, const core::Uuid& id, const nlohmann::json& reply) {
  auto late = store_late_reply(tx, id, reply);
  if (!late) return unexpected(late.error());
  return late->has_value();
}

// Ids that are unknown or already answered simply drop out, so the result can be shorter than the
// list, and without ORDER BY it need not follow the list's order.
constexpr std::string_view kFetchUnrepliedByIds =
    "SELECT id, method, params, sync_req, ts FROM management.api_request "
    "WHERE id = ANY($1::uuid[]) AND replied = false AND process_result IS NULL";

Result<std::vector<UnrepliedRequest>, DbError> fetch_unreplied_by_ids(
    Tx& tx, const std::vector<core::Uuid>& ids) {
  // An empty list could match nothing, so the query is spared.
  if (ids.empty()) return std::vector<UnrepliedRequest>{};
  return collected(read_all<UnrepliedRequestRow>(tx, kFetchUnrepliedByIds, uuid_texts(ids)));
}

// A request without a claim has a NULL c.instance, which never equals $2, so it qualifies by age
// alone. With a cutoff of 12:00 and abandoned_before 11:00, a row from 11:30 goes only to the
// instance that claimed it, while one from 10:50 goes to any instance. The oldest 500 come first;
// the rest appear in later calls as those get their outcomes.
constexpr std::string_view kFetchStaleUnreplied =
    "SELECT r.id, r.method, r.params, r.sync_req, r.ts FROM management.api_request r "
    "LEFT JOIN management.api_request_claim c ON c.id = r.id "
    "WHERE r.replied = false AND r.process_result IS NULL AND r.ts < $1 "
    "AND (c.instance = $2 OR r.ts < $3) ORDER BY r.ts ASC LIMIT 500";

Result<std::vector<UnrepliedRequest>, DbError> fetch_stale_unreplied(Tx& tx, Timestamp cutoff,
                                                                     std::string_view instance,
                                                                     Timestamp abandoned_before) {
  return collected(read_all<UnrepliedRequestRow>(tx, kFetchStaleUnreplied, cutoff, instance, abandoned_before));
}

// A row waits for an agent while it is unreplied and holds no outcome: a stored answer whose
// publish is still to be marked is never taken for one.
constexpr std::string_view kFetchLimboCandidates =
    "SELECT r.id, r.method, r.params, r.sync_req, r.ts FROM management.api_request r "
    "LEFT JOIN management.api_request_claim c ON c.id = r.id "
    "WHERE r.replied = false AND r.process_result IS NULL AND (c.instance = $1 OR r.ts < $2) "
    "ORDER BY r.ts ASC LIMIT 500";

// Applies the ownership rule of fetch_stale_unreplied without its cutoff, so an instance also gets
// back requests it claimed a moment ago.
Result<std::vector<UnrepliedRequest>, DbError> fetch_limbo_candidates(Tx& tx, std::string_view instance,
                                                                      Timestamp abandoned_before) {
  return collected(read_all<UnrepliedRequestRow>(tx, kFetchLimboCandidates, instance, abandoned_before));
}

// Requires replied to be false; a row where it is NULL is not timed out here, though
// complete_request would still complete it.
constexpr std::string_view kFailRequestTimeout =
    "UPDATE management.api_request SET replied = $5, process_result = $1, response = $2, "
    "reply_time = $3 WHERE id = $4 AND replied = false AND process_result IS NULL";

// Once this has stored the time-out, a reply arriving through complete_request finds an outcome
// and is recorded as late.
Result<bool, DbError> fail_request_timeout(Tx& tx, const core::Uuid& id, std::int32_t code,
                                           const nlohmann::json& error_reply, bool replied) {
  const Timestamp now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  auto rows = rows_affected(tx, kFailRequestTimeout, code, error_reply, now, id, replied);
  if (!rows) return unexpected(std::move(rows.error()));
  // False means that nothing was changed: the row is missing, or an answer got there first.
  return *rows > 0;
}

constexpr std::string_view kFetchReplyState =
    "SELECT replied, process_result FROM management.api_request WHERE id = $1";

Result<std::optional<ReplyStateRow>, DbError> fetch_reply_state(Tx& tx, const core::Uuid& id) {
  return read_one<ReplyStateRow>(tx, kFetchReplyState, id);
}

Result<ClaimedReplyState, DbError> ClaimedReplyState::decode(const Row& row, std::string_view p) {
  // ReplyStateRow::decode returns its own Result, so its error is passed on before the remaining
  // columns are read.
  auto state = ReplyStateRow::decode(row, p);
  if (!state) return unexpected(std::move(state.error()));
  return decoding([&] {
    return ClaimedReplyState{*state, field<std::optional<std::string>>(row, p, "owner"),
                             field<bool>(row, p, "finishable")};
  });
}

// Without the coalesce, a request with no named owner and a ts not before $3 would give NULL OR
// false, which is NULL, and finishable is read as a plain bool. The condition matches the
// ownership rule of the sweeps, applied to one row.
constexpr std::string_view kFetchClaimedReplyState =
    "SELECT r.replied, r.process_result, c.instance AS owner, "
    "(coalesce(c.instance = $2, false) OR r.ts < $3) AS finishable FROM management.api_request r "
    "LEFT JOIN management.api_request_claim c ON c.id = r.id WHERE r.id = $1";

Result<std::optional<ClaimedReplyState>, DbError> fetch_claimed_reply_state(Tx& tx, const core::Uuid& id,
                                                                           std::string_view instance,
                                                                           Timestamp abandoned_before) {
  return read_one<ClaimedReplyState>(tx, kFetchClaimedReplyState, id, instance, abandoned_before);
}

constexpr std::string_view kFindApiRequestById =
    "SELECT id, ts, method, params, replied, process_result, response, reply_time, sync_req, "
    "an_user FROM management.api_request WHERE id = $1 LIMIT 1";

Result<std::optional<ManagementApiRequestRow>, DbError> find_api_request_by_id(Tx& tx, const core::Uuid& id) {
  return read_one<ManagementApiRequestRow>(tx, kFindApiRequestById, id);
}

// Of two deliveries of one request, the key lets exactly one insert; the other inserts nothing.
constexpr std::string_view kClaimApiRequest =
    "INSERT INTO management.api_request_claim (id, ts) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING";

// Records only the id and time, so fetch_claim_owner finds no owner for such a claim. False means
// that the id was claimed before, and that earlier claim keeps its own time.
Result<bool, DbError> claim_api_request(Tx& tx, const core::Uuid& id, Timestamp ts) {
  auto inserted = rows_affected(tx, kClaimApiRequest, id, ts);
  if (!inserted) return unexpected(std::move(inserted.error()));
  return *inserted == 1;
}

}  // namespace ndd::db::entities::api_request
