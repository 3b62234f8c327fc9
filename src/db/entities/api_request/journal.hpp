// The API request journal, management.api_request: one row per client request, completed by
// whichever of the callback, the time-out finalisation or the orphan-reply handling commits first.
// Each writer uses one guarded statement, and learns from the rows it changed whether it won.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::api_request {

// The two terminal time-out outcomes, as process_result and as JSON-RPC error codes of the
// stored error reply. A row holding one keeps it; later replies go under "late_reply".
inline constexpr std::int32_t kTimeoutNoAgentReply = -9706;
inline constexpr std::int32_t kReplyWithoutTrackedRequest = -9707;
inline constexpr std::string_view kTimeoutNoAgentReplyMessage =
    "Async operation timed out: no agent reply";
inline constexpr std::string_view kReplyWithoutTrackedRequestMessage =
    "Agent reply arrived without a tracked request";
inline constexpr std::int32_t kTerminalTimeoutOutcomes[] = {kTimeoutNoAgentReply, kReplyWithoutTrackedRequest};

// Why `text` is not a UUID, as "invalid rpc_id UUID: {}" and the store sweeps report it.
std::string uuid_parse_message(std::string_view text);

// One whole row of management.api_request (primary key id, the request's rpc_id).
struct ManagementApiRequestRow {
  core::Uuid id;
  Timestamp ts;
  std::string method;
  std::optional<nlohmann::json> params;
  // NULL reads as false: the guards treat it as "no outcome yet".
  bool replied = false;
  std::optional<std::int32_t> process_result;
  std::optional<nlohmann::json> response;
  std::optional<Timestamp> reply_time;
  // NULL reads as true, as the scans of unreplied rows take it; a legacy row so reads back whole.
  bool sync_req = true;
  std::int32_t an_user = 0;

  // Columns read as `prefix` + name; a missing column or a NULL in id, ts, method or an_user
  // fails the read.
  static Result<ManagementApiRequestRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The partial row read by the two scans of unreplied rows.
struct UnrepliedRequestRow {
  core::Uuid id;
  std::string method;
  std::optional<nlohmann::json> params;
  std::optional<bool> sync_req;
  Timestamp ts;

  static Result<UnrepliedRequestRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// What the scans hand to their callers: sync_req as a plain flag.
struct UnrepliedRequest {
  core::Uuid id;
  std::string method;
  std::optional<nlohmann::json> params;
  bool sync_req = true;
  Timestamp ts;
};

// The same records in the same order, an absent sync_req becoming true.
std::vector<UnrepliedRequest> collect_unreplied_requests(std::vector<UnrepliedRequestRow> rows);

// Records the outcome of a request whose agent reply arrived: replied, process_result, response
// and reply_time (the dispatcher's clock), only while the row has no outcome yet. A row that
// already has one (a time-out -9706/-9707, or an earlier completion) keeps it and gets the reply
// under "late_reply" instead, with a WARN; no row at all is a WARN and still success. An rpc_id
// that is not a UUID fails with "invalid rpc_id UUID: {}" before any statement.
// True when this call recorded the outcome; false when the row was already answered (the reply
// then went under "late_reply") or is missing. `replied` false: the reply is still to be published,
// and the publisher marks the row once it was.
Result<bool, DbError> complete_request(Tx& tx, std::string_view rpc_id, std::int32_t process_result,
                                       const nlohmann::json& response, bool replied = true);

// Who sent a journaled request and what it asked, for the audit of its outcome.
struct AuditSubject {
  core::Uuid id;
  std::string method;
  std::optional<nlohmann::json> params;
  std::int32_t an_user = 0;
  std::optional<std::string> username;

  static Result<AuditSubject, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The journal row `id` with its sender's name; nullopt when there is none.
Result<std::optional<AuditSubject>, DbError> fetch_audit_subject(Tx& tx, const core::Uuid& id);

// Stores `reply` under the top-level key "late_reply" of the row's response (an object with that
// single key when response is NULL), leaving the outcome columns alone. False: no row has `id`.
Result<bool, DbError> record_late_reply(Tx& tx, const core::Uuid& id, const nlohmann::json& reply);

// The rows among `ids` whose replied is false (NULL does not count), in no particular order. An
// empty list returns at once without a statement.
Result<std::vector<UnrepliedRequest>, DbError> fetch_unreplied_by_ids(
    Tx& tx, const std::vector<core::Uuid>& ids);

// The rows without an outcome journaled before `cutoff`, oldest first, at most 500 of them (the
// rest waits for the next tick), of those this dispatcher may finish: claimed by `instance`, or
// journaled before `abandoned_before`, when an owner still alive would long have finished them
// itself. A row nobody claimed (or whose claim names no owner) may be a live instance's whose
// claim failed, and waits for that age too.
Result<std::vector<UnrepliedRequest>, DbError> fetch_stale_unreplied(Tx& tx, Timestamp cutoff,
                                                                     std::string_view instance,
                                                                     Timestamp abandoned_before);

// The unreplied rows without an outcome that `instance` claimed, or that anybody claimed before
// `abandoned_before`, oldest first, at most 500.
Result<std::vector<UnrepliedRequest>, DbError> fetch_limbo_candidates(Tx& tx, std::string_view instance,
                                                                      Timestamp abandoned_before);

// Finalises an unreplied row with a time-out outcome (-9706 or -9707) and its error reply.
// False: the row was answered first (or does not exist). `replied` false: the error reply is still
// to be published to a waiting client, and the publisher marks the row once it was.
Result<bool, DbError> fail_request_timeout(Tx& tx, const core::Uuid& id, std::int32_t code,
                                           const nlohmann::json& error_reply, bool replied = true);

struct ReplyStateRow {
  std::optional<bool> replied;
  std::optional<std::int32_t> process_result;

  static Result<ReplyStateRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// replied and process_result of one row; nullopt when no row has `id`.
Result<std::optional<ReplyStateRow>, DbError> fetch_reply_state(Tx& tx, const core::Uuid& id);

// A row's reply state, who claimed it, and whether `instance` may finish it in its owner's stead:
// it is `instance`'s own claim, or the row was journaled before `abandoned_before`, when an owner
// still alive would long have finished it. A row nobody claimed, or whose claim names nobody, is
// `instance`'s only by age: its owner cannot be told.
struct ClaimedReplyState {
  ReplyStateRow state;
  std::optional<std::string> owner;  // the claim's instance
  bool finishable = false;

  static Result<ClaimedReplyState, DbError> decode(const Row& row, std::string_view prefix = {});
};

// nullopt when no row has `id`.
Result<std::optional<ClaimedReplyState>, DbError> fetch_claimed_reply_state(Tx& tx, const core::Uuid& id,
                                                                           std::string_view instance,
                                                                           Timestamp abandoned_before);

// The whole row by primary key; nullopt when there is none.
Result<std::optional<ManagementApiRequestRow>, DbError> find_api_request_by_id(Tx& tx,
                                                                               const core::Uuid& id);

// Claims request `id` in management.api_request_claim at `ts`, before it is journaled: true when
// this call inserted the claim, false when the id was claimed before (a duplicate delivery).
Result<bool, DbError> claim_api_request(Tx& tx, const core::Uuid& id, Timestamp ts);

}  // namespace ndd::db::entities::api_request
