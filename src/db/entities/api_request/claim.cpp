/*
 * Runs the intake and outcome statements on the request journal and its claim table. Where a
 * statement can also be run by the caller, its text, its parameters and mostly the reading of its
 * result are separate functions, and the transaction version is built on the same text and
 * parameters, so the two ways cannot drift apart. The updates touch existing rows only, so a
 * request has to be journalled before its outcome is recorded or marked as replied. Database
 * failures come back as errors, while a row that was not found or not changed shows in the
 * returned value.
 */
#include "db/entities/api_request/claim.hpp"

#include "db/entities/common.hpp"

namespace ndd::db::entities::api_request {

// A row starts with replied false and no process_result, the state by which the fetches in
// journal.cpp recognise an open request.
constexpr std::string_view kInsertApiRequest =
    "INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, "
    "reply_time, sync_req, an_user) VALUES ($1, $2, $3, $4, false, NULL, NULL, NULL, $5, $6)";

Result<void, DbError> insert_api_request(Tx& tx, const NewApiRequest& row) {
  auto r = tx.execute(kInsertApiRequest, row.id, row.ts, row.method, row.params, row.sync_req, row.an_user);
  if (!r) return unexpected(r.error());
  return {};
}

// Data-modifying parts of a WITH run to completion whether or not the outer query reads them: the
// claim is taken even when the journal row exists already, as two separate inserts would.
constexpr std::string_view kClaimAndJournal =
    "WITH claimed AS (INSERT INTO management.api_request_claim (id, ts, instance, nonce) VALUES ($1, $2, $7, $8) "
    "ON CONFLICT (id) DO NOTHING RETURNING id), "
    "journalled AS (INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, "
    "reply_time, sync_req, an_user) SELECT id, $2, $3, $4, false, NULL, NULL, NULL, $5, $6 FROM claimed "
    "ON CONFLICT (id) DO NOTHING RETURNING id) "
    "SELECT EXISTS (SELECT 1 FROM claimed) AS claimed, EXISTS (SELECT 1 FROM journalled) AS journalled";

// For an id already claimed, the conflict makes RETURNING yield nothing; the journal insert
// selects from that empty set and so writes nothing either.
Result<ClaimWrite, DbError> claim_and_journal(Tx& tx, const NewApiRequest& row, const ClaimOwner& owner) {
  auto rows = tx.exec_params(kClaimAndJournal, claim_and_journal_params(row, owner));
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  return read_claim_write(*rows);
}

std::string_view claim_and_journal_statement() { return kClaimAndJournal; }

// The order must follow $1 to $8 in kClaimAndJournal. The owner's two values are last, although
// the claim insert that uses them stands first in the text.
std::vector<Param> claim_and_journal_params(const NewApiRequest& row, const ClaimOwner& owner) {
  std::vector<Param> out;
  out.reserve(8);
  out.emplace_back(row.id);
  out.emplace_back(row.ts);
  out.emplace_back(row.method);
  out.emplace_back(row.params);
  out.emplace_back(row.sync_req);
  out.emplace_back(row.an_user);
  out.emplace_back(owner.instance);
  out.emplace_back(owner.nonce);
  return out;
}

Result<ClaimWrite, DbError> read_claim_write(const Rows& rows) {
  return decoding([&] {
    // The outer SELECT has no FROM and gives one row even when both inserts wrote nothing. An
    // empty result is therefore an error, not an id that was claimed before.
    if (rows.empty()) throw DecodeError(DbError::other("the claim statement returned no row").as(DbErrorKind::Query));
    const auto& r = rows[0];
    return ClaimWrite{r.get<bool>("claimed"), r.get<bool>("journalled")};
  });
}

// claim_api_request in journal.cpp inserts neither instance nor nonce. The NULL checks make such a
// claim read as having no owner, and keep NULL away from the plain string and UUID reads below.
constexpr std::string_view kFetchClaimOwner =
    "SELECT instance, nonce FROM management.api_request_claim WHERE id = $1 AND instance IS NOT NULL "
    "AND nonce IS NOT NULL";

Result<std::optional<ClaimOwner>, DbError> fetch_claim_owner(Tx& tx, const core::Uuid& id) {
  auto rows = tx.query(kFetchClaimOwner, id);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<ClaimOwner>{};
  return decoding([&] {
    const auto& r = (*rows)[0];
    return std::optional<ClaimOwner>(ClaimOwner{r.get<std::string>("instance"), r.get<core::Uuid>("nonce")});
  });
}

StoredOutcomeRow StoredOutcomeRow::decode(const Row& row, std::string_view prefix) {
  StoredOutcomeRow r;
  r.an_user = field<std::int32_t>(row, prefix, "an_user");
  r.method = field<std::string>(row, prefix, "method");
  r.replied = field<std::optional<bool>>(row, prefix, "replied").value_or(false);
  r.response = field<std::optional<nlohmann::json>>(row, prefix, "response");
  return r;
}

constexpr std::string_view kFetchStoredOutcome =
    "SELECT an_user, method, replied, response FROM management.api_request WHERE id = $1";

Result<std::optional<StoredOutcomeRow>, DbError> fetch_stored_outcome(Tx& tx, const core::Uuid& id) {
  auto rows = tx.query(kFetchStoredOutcome, id);
  if (!rows) return unexpected(rows.error());
  // An unknown id is a success holding nothing, so a caller can tell it from a failed query.
  if (rows->empty()) return std::optional<StoredOutcomeRow>{};
  return decoding([&] { return std::optional<StoredOutcomeRow>(StoredOutcomeRow::decode((*rows)[0])); });
}

// Matches on the id alone, so a later call replaces an outcome already stored. complete_request in
// journal.cpp, by contrast, leaves a row with an outcome as it is.
constexpr std::string_view kRecordOutcome =
    "UPDATE management.api_request SET replied = $1, process_result = $2, response = $3, reply_time = $4 "
    "WHERE id = $5";

Result<bool, DbError> record_outcome(Tx& tx, const core::Uuid& id, std::int32_t process_result,
                                     std::string_view response, Timestamp reply_time, bool replied) {
  auto r = tx.exec_params(kRecordOutcome, record_outcome_params(id, process_result, response, reply_time, replied));
  if (!r) return unexpected(r.error().as(DbErrorKind::Execution));
  return read_record_outcome(*r);
}

std::string_view record_outcome_statement() { return kRecordOutcome; }

// The id is the first argument but the last parameter, $5, because the statement uses it in its
// WHERE clause.
std::vector<Param> record_outcome_params(const core::Uuid& id, std::int32_t process_result, std::string_view response,
                                         Timestamp reply_time, bool replied) {
  std::vector<Param> out;
  out.reserve(5);
  out.emplace_back(replied);
  out.emplace_back(process_result);
  out.emplace_back(response);
  out.emplace_back(reply_time);
  out.emplace_back(id);
  return out;
}

// The id is the primary key, so the count is 0 or 1.
bool read_record_outcome(const Rows& rows) { return rows.affected_rows() == 1; }

// IS NOT TRUE matches false and NULL alike; a second call for the same id changes no row and
// returns false.
constexpr std::string_view kMarkReplied =
    "UPDATE management.api_request SET replied = true WHERE id = $1 AND replied IS NOT TRUE";

Result<bool, DbError> mark_replied(Tx& tx, const core::Uuid& id) {
  auto r = tx.execute(kMarkReplied, id);
  if (!r) return unexpected(r.error());
  return r->affected_rows() == 1;
}

// The count can be lower than the number of ids: of three ids with one already marked, 2 rows
// change. An id listed twice counts once, and an empty list marks nothing.
constexpr std::string_view kMarkRepliedAll =
    "UPDATE management.api_request SET replied = true WHERE id = ANY($1::uuid[]) AND replied IS NOT TRUE";

Result<std::uint64_t, DbError> mark_replied_all(Tx& tx, const std::vector<core::Uuid>& ids) {
  auto r = tx.exec_params(kMarkRepliedAll, mark_replied_all_params(ids));
  if (!r) return unexpected(r.error().as(DbErrorKind::Execution));
  return r->affected_rows();
}

std::string_view mark_replied_all_statement() { return kMarkRepliedAll; }

// The whole list is one parameter, an array of UUID texts that the statement casts to uuid[], so
// the statement text is the same for any number of ids.
std::vector<Param> mark_replied_all_params(const std::vector<core::Uuid>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.to_string());
  std::vector<Param> out;
  out.emplace_back(texts);
  return out;
}

}  // namespace ndd::db::entities::api_request
