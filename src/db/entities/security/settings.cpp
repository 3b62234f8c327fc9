/*
 * Runs the SQL for the two settings tables and the verification runs, each call on the caller's
 * Tx. Rows become structs through the row types' decode, settings are then folded into a map, and
 * a failure comes back as a DbError value. A run row starts in status 2 with
 * insert_chain_verification, has its checked_records overwritten as work proceeds, and ends in 3,
 * 4 or 5 through one of the mark functions. The statements hold these numbers as literals, so they
 * must stay equal to the kVerification constants in the header. No UPDATE looks at the status a
 * row already has, so the order of calls is the caller's to keep.
 */
#include "db/entities/security/settings.hpp"

#include <utility>

namespace ndd::db::entities::security {

namespace {

// Rec must have string members `key` and `value`. They can be moved out because the vector of rows
// is local and is dropped on return. No partial map is returned: the rows are all read before the
// first entry is stored.
template <class Rec>
Result<SettingsMap, DbError> read_settings(Tx& tx, std::string_view sql) {
  auto rows = read_all<Rec>(tx, sql);
  if (!rows) return unexpected(std::move(rows.error()));
  SettingsMap out;
  for (auto& r : *rows) out.insert_or_assign(std::move(r.key), std::move(r.value));
  return out;
}

// Narrows the row count to the type the update functions return and hands an error through
// unchanged. An UPDATE whose id matches no row is a success with count 0, so callers that need the
// row to exist must test the number.
Result<std::size_t, DbError> affected(Result<std::uint64_t, DbError> rows) {
  if (!rows) return unexpected(std::move(rows.error()));
  return static_cast<std::size_t>(*rows);
}

}  // namespace

// The initializer is positional and both members are strings, so exchanging the two fields would
// still compile and would swap keys with values. The lambda yields a plain row and `decoding`
// supplies the Result around it.
Result<SecurityArchiveSettingsRow, DbError> SecurityArchiveSettingsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SecurityArchiveSettingsRow{field<std::string>(row, p, "key"), field<std::string>(row, p, "value")};
  });
}

Result<SecurityEmailSettingsRow, DbError> SecurityEmailSettingsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SecurityEmailSettingsRow{field<std::string>(row, p, "key"), field<std::string>(row, p, "value")};
  });
}

Result<SecurityVerificationStatusRow, DbError> SecurityVerificationStatusRow::decode(const Row& row,
                                                                                    std::string_view p) {
  return decoding([&] {
    return SecurityVerificationStatusRow{field<std::int16_t>(row, p, "id"), field<std::string>(row, p, "name")};
  });
}

// Columns are found by name, so their order in a statement does not matter. All 11 are read, so a
// column added here must also be added to the three SELECT lists and to the RETURNING list of the
// insert.
Result<SecurityChainVerificationRow, DbError> SecurityChainVerificationRow::decode(const Row& row,
                                                                                  std::string_view p) {
  return decoding([&] {
    SecurityChainVerificationRow r;
    r.id = field<std::int64_t>(row, p, "id");
    r.status = field<std::int16_t>(row, p, "status");
    r.started_at = field<Timestamp>(row, p, "started_at");
    // The insert does not set this column and the three mark functions do, so a run still in
    // progress must be readable with NULL here.
    r.completed_at = field<std::optional<Timestamp>>(row, p, "completed_at");
    r.initiator = field<std::optional<std::int32_t>>(row, p, "initiator");
    r.started_by_name = field<std::optional<std::string>>(row, p, "started_by_name");
    r.total_records = field<std::int64_t>(row, p, "total_records");
    r.checked_records = field<std::int64_t>(row, p, "checked_records");
    r.num_workers = field<std::int16_t>(row, p, "num_workers");
    r.chunk_size = field<std::int64_t>(row, p, "chunk_size");
    // Of the functions in this namespace block, mark_verification_broken stores an id here and
    // mark_verification_completed resets it to NULL.
    r.broken_id = field<std::optional<std::int64_t>>(row, p, "broken_id");
    return r;
  });
}

// --- Settings ---------------------------------------------------------------------------------

constexpr std::string_view kFetchArchiveSettings =
    "SELECT \"archive_settings\".\"key\", \"archive_settings\".\"value\" FROM \"security\".\"archive_settings\"";

Result<SettingsMap, DbError> fetch_archive_settings(Tx& tx) {
  return read_settings<SecurityArchiveSettingsRow>(tx, kFetchArchiveSettings);
}

constexpr std::string_view kFetchEmailSettings =
    "SELECT \"email_settings\".\"key\", \"email_settings\".\"value\" FROM \"security\".\"email_settings\"";

Result<SettingsMap, DbError> fetch_email_settings(Tx& tx) {
  return read_settings<SecurityEmailSettingsRow>(tx, kFetchEmailSettings);
}

constexpr std::string_view kFetchArchiveSetting =
    "SELECT \"archive_settings\".\"key\", \"archive_settings\".\"value\" FROM \"security\".\"archive_settings\" "
    "WHERE \"archive_settings\".\"key\" = $1 LIMIT 1";

// Keeps three outcomes apart: an error, an empty optional for a key without a row, and a filled
// optional, which may hold an empty string if that is what the row stores.
Result<std::optional<std::string>, DbError> fetch_archive_setting(Tx& tx, std::string_view key) {
  auto row = read_one<SecurityArchiveSettingsRow>(tx, kFetchArchiveSetting, key);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  // `*row` is the optional record and `(*row)->value` its text, moved out since the record is not
  // used again.
  return std::optional<std::string>(std::move((*row)->value));
}

// ON CONFLICT needs a unique index or constraint on "key"; without one PostgreSQL rejects the
// statement. EXCLUDED is the row that was offered for insertion, so $2 becomes the value whether
// the key is new or not.
constexpr std::string_view kUpsertArchiveSetting =
    "INSERT INTO \"security\".\"archive_settings\" (\"key\", \"value\") VALUES ($1, $2) "
    "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\"";

Result<void, DbError> upsert_archive_setting(Tx& tx, std::string_view key, std::string_view value) {
  // The count is used only to detect an error, as insert and replacement are not told apart for
  // the caller.
  auto rows = rows_affected(tx, kUpsertArchiveSetting, key, value);
  if (!rows) return unexpected(std::move(rows.error()));
  return {};
}

constexpr std::string_view kUpsertEmailSetting =
    "INSERT INTO \"security\".\"email_settings\" (\"key\", \"value\") VALUES ($1, $2) "
    "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\"";

Result<void, DbError> upsert_email_setting(Tx& tx, std::string_view key, std::string_view value) {
  auto rows = rows_affected(tx, kUpsertEmailSetting, key, value);
  if (!rows) return unexpected(std::move(rows.error()));
  return {};
}

constexpr std::string_view kFetchVerificationStatuses =
    "SELECT \"verification_status\".\"id\", \"verification_status\".\"name\" FROM \"security\".\"verification_status\" "
    "ORDER BY \"verification_status\".\"id\"";

Result<std::vector<SecurityVerificationStatusRow>, DbError> fetch_verification_statuses(Tx& tx) {
  return read_all<SecurityVerificationStatusRow>(tx, kFetchVerificationStatuses);
}

// --- Verification runs -------------------------------------------------------------------------

constexpr std::string_view kInsertChainVerification =
    "INSERT INTO \"security\".\"chain_verification\" (\"status\", \"started_at\", \"initiator\", \"started_by_name\", "
    "\"total_records\", \"checked_records\", \"num_workers\", \"chunk_size\") "
    "VALUES (2, CURRENT_TIMESTAMP, $1, $2, $3, 0, $4, $5) "
    "RETURNING \"id\", \"status\", \"started_at\", \"completed_at\", \"initiator\", \"started_by_name\", "
    "\"total_records\", \"checked_records\", \"num_workers\", \"chunk_size\", \"broken_id\"";

// The status 2 and the zero checked_records are literals in the SQL, so only five values are
// bound. A run over 1000 records with 4 workers and chunks of 250 is stored with total_records
// 1000, checked_records 0, num_workers 4 and chunk_size 250.
Result<SecurityChainVerificationRow, DbError> insert_chain_verification(Tx& tx, const NewChainVerification& run) {
  auto rows = tx.execute(kInsertChainVerification, run.initiator, run.started_by_name, run.total_records,
                         run.num_workers, run.chunk_size);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  // A statement that succeeds but returns no row is reported as an error, because there would be
  // no id to hand back.
  if (!row) return unexpected(DbError::not_inserted());
  return SecurityChainVerificationRow::decode(*row);
}

constexpr std::string_view kFetchChainVerification =
    "SELECT "
    "\"chain_verification\".\"id\", \"chain_verification\".\"status\", \"chain_verification\".\"started_at\", "
    "\"chain_verification\".\"completed_at\", \"chain_verification\".\"initiator\", "
    "\"chain_verification\".\"started_by_name\", \"chain_verification\".\"total_records\", "
    "\"chain_verification\".\"checked_records\", \"chain_verification\".\"num_workers\", "
    "\"chain_verification\".\"chunk_size\", \"chain_verification\".\"broken_id\""
    " FROM \"security\".\"chain_verification\" WHERE \"chain_verification\".\"id\" = $1 LIMIT 1";

Result<std::optional<SecurityChainVerificationRow>, DbError> fetch_chain_verification(Tx& tx, std::int64_t id) {
  return read_one<SecurityChainVerificationRow>(tx, kFetchChainVerification, id);
}

// Newest means the greatest id, not the latest started_at, and the status plays no part: with run
// 7 completed and run 8 failed, run 8 is returned.
constexpr std::string_view kFetchLatestVerification =
    "SELECT "
    "\"chain_verification\".\"id\", \"chain_verification\".\"status\", \"chain_verification\".\"started_at\", "
    "\"chain_verification\".\"completed_at\", \"chain_verification\".\"initiator\", "
    "\"chain_verification\".\"started_by_name\", \"chain_verification\".\"total_records\", "
    "\"chain_verification\".\"checked_records\", \"chain_verification\".\"num_workers\", "
    "\"chain_verification\".\"chunk_size\", \"chain_verification\".\"broken_id\""
    " FROM \"security\".\"chain_verification\" ORDER BY \"chain_verification\".\"id\" DESC LIMIT 1";

Result<std::optional<SecurityChainVerificationRow>, DbError> fetch_latest_verification(Tx& tx) {
  return read_one<SecurityChainVerificationRow>(tx, kFetchLatestVerification);
}

constexpr std::string_view kFetchRunningVerifications =
    "SELECT "
    "\"chain_verification\".\"id\", \"chain_verification\".\"status\", \"chain_verification\".\"started_at\", "
    "\"chain_verification\".\"completed_at\", \"chain_verification\".\"initiator\", "
    "\"chain_verification\".\"started_by_name\", \"chain_verification\".\"total_records\", "
    "\"chain_verification\".\"checked_records\", \"chain_verification\".\"num_workers\", "
    "\"chain_verification\".\"chunk_size\", \"chain_verification\".\"broken_id\""
    " FROM \"security\".\"chain_verification\" WHERE \"chain_verification\".\"status\" = 2 "
    "ORDER BY \"chain_verification\".\"id\"";

// Rows come by ascending id, so the run that was given the lowest id is first. An empty vector
// means that nothing is running.
Result<std::vector<SecurityChainVerificationRow>, DbError> fetch_running_verifications(Tx& tx) {
  return read_all<SecurityChainVerificationRow>(tx, kFetchRunningVerifications);
}

constexpr std::string_view kVerificationRunningExists =
    "SELECT 1 AS running FROM \"security\".\"chain_verification\" WHERE \"chain_verification\".\"status\" = 2 LIMIT 1";

// Only the presence of a row matters, so nothing is decoded and LIMIT 1 lets the search stop at
// the first match. The query takes no lock on the rows: the answer describes what this transaction
// saw at that moment.
Result<bool, DbError> verification_running(Tx& tx) {
  auto rows = tx.query(kVerificationRunningExists);
  if (!rows) return unexpected(rows.error());
  return !rows->empty();
}

// The count replaces the stored one and is not added to it: calls with 500 and then 750 leave 750.
// Here $1 is the id and $2 the count, the same order as the function's parameters.
constexpr std::string_view kUpdateVerificationProgress =
    "UPDATE \"security\".\"chain_verification\" SET \"checked_records\" = $2 WHERE \"chain_verification\".\"id\" = $1";

Result<std::size_t, DbError> update_verification_progress(Tx& tx, std::int64_t id, std::int64_t checked_records) {
  return affected(rows_affected(tx, kUpdateVerificationProgress, id, checked_records));
}

// CURRENT_TIMESTAMP is the start of the transaction, not of the statement, so a run inserted and
// completed within one transaction would show equal start and end times.
constexpr std::string_view kMarkVerificationCompleted =
    "UPDATE \"security\".\"chain_verification\" SET \"status\" = 3, \"completed_at\" = CURRENT_TIMESTAMP, "
    "\"checked_records\" = $2, \"broken_id\" = NULL WHERE \"chain_verification\".\"id\" = $1";

Result<std::size_t, DbError> mark_verification_completed(Tx& tx, std::int64_t id, std::int64_t checked_records) {
  return affected(rows_affected(tx, kMarkVerificationCompleted, id, checked_records));
}

constexpr std::string_view kMarkVerificationBroken =
    "UPDATE \"security\".\"chain_verification\" SET \"status\" = 5, \"completed_at\" = CURRENT_TIMESTAMP, "
    "\"checked_records\" = $2, \"broken_id\" = $3 WHERE \"chain_verification\".\"id\" = $1";

// broken_id is a plain integer, not an optional, so a row put in status 5 here always names a
// record.
Result<std::size_t, DbError> mark_verification_broken(Tx& tx, std::int64_t id, std::int64_t checked_records,
                                                      std::int64_t broken_id) {
  return affected(rows_affected(tx, kMarkVerificationBroken, id, checked_records, broken_id));
}

constexpr std::string_view kMarkVerificationFailed =
    "UPDATE \"security\".\"chain_verification\" SET \"status\" = 4, \"completed_at\" = CURRENT_TIMESTAMP "
    "WHERE \"chain_verification\".\"id\" = $1";

// Takes no count, so the last progress written remains: a run that fails after reporting 750 of
// 1000 still shows 750.
Result<std::size_t, DbError> mark_verification_status_failed(Tx& tx, std::int64_t id) {
  return affected(rows_affected(tx, kMarkVerificationFailed, id));
}

}  // namespace ndd::db::entities::security
