#include "db/entities/api_request/claim.hpp"

#include "db/entities/common.hpp"

namespace ndd::db::entities::api_request {

constexpr std::string_view kInsertApiRequest =
    "INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, "
    "reply_time, sync_req, an_user) VALUES ($1, $2, $3, $4, false, NULL, NULL, NULL, $5, $6)";

Result<void, DbError> insert_api_request(Tx& tx, const NewApiRequest& row) {
  auto r = tx.execute(kInsertApiRequest, row.id, row.ts, row.method, row.params, row.sync_req, row.an_user);
  if (!r) return unexpected(r.error());
  return {};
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
  if (rows->empty()) return std::optional<StoredOutcomeRow>{};
  return decoding([&] { return std::optional<StoredOutcomeRow>(StoredOutcomeRow::decode((*rows)[0])); });
}

constexpr std::string_view kRecordOutcome =
    "UPDATE management.api_request SET replied = $1, process_result = $2, response = $3, reply_time = $4 "
    "WHERE id = $5";

Result<bool, DbError> record_outcome(Tx& tx, const core::Uuid& id, std::int32_t process_result,
                                     const nlohmann::json& response, Timestamp reply_time, bool replied) {
  auto r = tx.execute(kRecordOutcome, replied, process_result, response, reply_time, id);
  if (!r) return unexpected(r.error());
  return r->affected_rows() == 1;
}

constexpr std::string_view kMarkReplied =
    "UPDATE management.api_request SET replied = true WHERE id = $1 AND replied IS NOT TRUE";

Result<bool, DbError> mark_replied(Tx& tx, const core::Uuid& id) {
  auto r = tx.execute(kMarkReplied, id);
  if (!r) return unexpected(r.error());
  return r->affected_rows() == 1;
}

}  // namespace ndd::db::entities::api_request
