// The writes of the request intake and reply dispatch on the API request journal: the claim of a
// request id in management.api_request_claim, the journal row in management.api_request, the
// stored outcome a repeated request is answered from, and the outcome of a request the
// dispatcher answered itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::api_request {

// The claim alone is journal.hpp's claim_api_request; the road claims with claim_and_journal.

// A new journal row, not yet answered.
struct NewApiRequest {
  core::Uuid id;
  Timestamp ts;
  std::string method;
  nlohmann::json params;  // the whole request
  bool sync_req = false;
  std::int32_t an_user = 0;
};

// Inserts the row; an id already journalled fails with the unique violation of the primary key.
Result<void, DbError> insert_api_request(Tx& tx, const NewApiRequest& row);

// Who claims a request: the dispatcher instance and the admission attempt (a fresh nonce each).
struct ClaimOwner {
  std::string instance;
  core::Uuid nonce;
};

// What the one statement of claim_and_journal wrote.
struct ClaimWrite {
  bool claimed = false;     // the claim row is ours
  bool journalled = false;  // and the journal row with it
};

// Claims the request's id and writes its journal row in one statement, so no crash can leave a
// claim without its row. An id claimed before writes nothing (claimed false); an id whose claim is
// new but whose journal row exists writes the claim only (journalled false).
Result<ClaimWrite, DbError> claim_and_journal(Tx& tx, const NewApiRequest& row, const ClaimOwner& owner);
// The same statement and its parameters, for callers that run it themselves, and the reading of
// its rows.
std::string_view claim_and_journal_statement();
std::vector<Param> claim_and_journal_params(const NewApiRequest& row, const ClaimOwner& owner);
Result<ClaimWrite, DbError> read_claim_write(const Rows& rows);

// The owner recorded with the claim of `id`; none when there is no claim or it names none.
Result<std::optional<ClaimOwner>, DbError> fetch_claim_owner(Tx& tx, const core::Uuid& id);

// What a repeated request is judged and answered by.
struct StoredOutcomeRow {
  std::int32_t an_user = 0;
  std::string method;
  bool replied = false;                   // NULL reads as false
  std::optional<nlohmann::json> response;  // NULL reads as absent

  static StoredOutcomeRow decode(const Row& row, std::string_view prefix = {});
};

Result<std::optional<StoredOutcomeRow>, DbError> fetch_stored_outcome(Tx& tx, const core::Uuid& id);

// Records the dispatcher's own answer: process_result, response and reply_time, with `replied`
// as given (false while the reply is still to be published). The response is the reply text as
// it is published; it goes to the jsonb column as it stands, without being parsed here. False: no
// row has `id`.
Result<bool, DbError> record_outcome(Tx& tx, const core::Uuid& id, std::int32_t process_result,
                                     std::string_view response, Timestamp reply_time, bool replied);
// The same statement for the pipelined connections: its text, its parameters, and whether the
// statement's outcome found the row.
std::string_view record_outcome_statement();
std::vector<Param> record_outcome_params(const core::Uuid& id, std::int32_t process_result, std::string_view response,
                                         Timestamp reply_time, bool replied);
bool read_record_outcome(const Rows& rows);

// Marks a stored answer as received by the client, once its publish succeeded. False: no row
// has `id` or it was marked already.
Result<bool, DbError> mark_replied(Tx& tx, const core::Uuid& id);

// The same for many rows in one statement; the number of rows marked.
Result<std::uint64_t, DbError> mark_replied_all(Tx& tx, const std::vector<core::Uuid>& ids);
// Its text and parameters for the pipelined connections; the rows it marked are the outcome's
// affected rows.
std::string_view mark_replied_all_statement();
std::vector<Param> mark_replied_all_params(const std::vector<core::Uuid>& ids);

}  // namespace ndd::db::entities::api_request
