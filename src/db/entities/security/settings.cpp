#include "db/entities/security/settings.hpp"

#include <fmt/format.h>

#include "db/tx.hpp"

namespace ndd::db::entities::security {

namespace {

template <class T, class F>
Result<T, DbError> read_row(F read) {
  try {
    return read();
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

Timestamp get_ts(const Row& row, std::string_view column) {
  const auto text = row.get<std::string>(column);
  auto ts = parse_timestamptz(text);
  if (!ts)
    throw DecodeError(DbError::other(fmt::format(
                                         "error occurred while decoding column \"{}\": cannot read \"{}\" as the field's type",
                                         column, text))
                          .as(DbErrorKind::Query));
  return *ts;
}

template <class Rec>
Result<SettingsMap, DbError> read_settings(Result<Rows, DbError> rows) {
  if (!rows) return unexpected(rows.error());
  SettingsMap out;
  for (const Row& row : *rows) {
    auto r = Rec::from_query_result(row);
    if (!r) return unexpected(r.error());
    out.insert_or_assign(std::move(r->key), std::move(r->value));
  }
  return out;
}

Result<std::size_t, DbError> affected(Result<Rows, DbError> rows) {
  if (!rows) return unexpected(rows.error());
  return rows->affected_rows();
}

}  // namespace

Result<SecurityArchiveSettingsRow, DbError> SecurityArchiveSettingsRow::from_query_result(const Row& row) {
  return read_row<SecurityArchiveSettingsRow>([&] {
    return SecurityArchiveSettingsRow{row.get<std::string>("key"), row.get<std::string>("value")};
  });
}

Result<SecurityEmailSettingsRow, DbError> SecurityEmailSettingsRow::from_query_result(const Row& row) {
  return read_row<SecurityEmailSettingsRow>([&] {
    return SecurityEmailSettingsRow{row.get<std::string>("key"), row.get<std::string>("value")};
  });
}

Result<SecurityVerificationStatusRow, DbError> SecurityVerificationStatusRow::from_query_result(const Row& row) {
  return read_row<SecurityVerificationStatusRow>([&] {
    return SecurityVerificationStatusRow{row.get<std::int16_t>("id"), row.get<std::string>("name")};
  });
}

Result<SecurityChainVerificationRow, DbError> SecurityChainVerificationRow::from_query_result(const Row& row) {
  return read_row<SecurityChainVerificationRow>([&] {
    SecurityChainVerificationRow r;
    r.id = row.get<std::int64_t>("id");
    r.status = row.get<std::int16_t>("status");
    r.started_at = get_ts(row, "started_at");
    if (!row.is_null("completed_at")) r.completed_at = get_ts(row, "completed_at");
    r.initiator = row.get<std::optional<std::int32_t>>("initiator");
    r.started_by_name = row.get<std::optional<std::string>>("started_by_name");
    r.total_records = row.get<std::int64_t>("total_records");
    r.checked_records = row.get<std::int64_t>("checked_records");
    r.num_workers = row.get<std::int16_t>("num_workers");
    r.chunk_size = row.get<std::int64_t>("chunk_size");
    r.broken_id = row.get<std::optional<std::int64_t>>("broken_id");
    return r;
  });
}

// --- Settings ---------------------------------------------------------------------------------

constexpr std::string_view kFetchArchiveSettings =
    "SELECT \"archive_settings\".\"key\", \"archive_settings\".\"value\" FROM \"security\".\"archive_settings\"";

Result<SettingsMap, DbError> fetch_archive_settings(Tx& tx) {
  return read_settings<SecurityArchiveSettingsRow>(tx.query(kFetchArchiveSettings));
}

constexpr std::string_view kFetchEmailSettings =
    "SELECT \"email_settings\".\"key\", \"email_settings\".\"value\" FROM \"security\".\"email_settings\"";

Result<SettingsMap, DbError> fetch_email_settings(Tx& tx) {
  return read_settings<SecurityEmailSettingsRow>(tx.query(kFetchEmailSettings));
}

constexpr std::string_view kFetchArchiveSetting =
    "SELECT \"archive_settings\".\"key\", \"archive_settings\".\"value\" FROM \"security\".\"archive_settings\" "
    "WHERE \"archive_settings\".\"key\" = $1 LIMIT 1";

Result<std::optional<std::string>, DbError> fetch_archive_setting(Tx& tx, std::string_view key) {
  auto rows = tx.query(kFetchArchiveSetting, key);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<std::string>();
  auto r = SecurityArchiveSettingsRow::from_query_result(*row);
  if (!r) return unexpected(r.error());
  return std::optional<std::string>(std::move(r->value));
}

constexpr std::string_view kUpsertArchiveSetting =
    "INSERT INTO \"security\".\"archive_settings\" (\"key\", \"value\") VALUES ($1, $2) "
    "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\"";

Result<void, DbError> upsert_archive_setting(Tx& tx, std::string_view key, std::string_view value) {
  auto rows = tx.execute(kUpsertArchiveSetting, key, value);
  if (!rows) return unexpected(rows.error());
  return {};
}

constexpr std::string_view kFetchVerificationStatuses =
    "SELECT \"verification_status\".\"id\", \"verification_status\".\"name\" FROM \"security\".\"verification_status\" "
    "ORDER BY \"verification_status\".\"id\"";

Result<std::vector<SecurityVerificationStatusRow>, DbError> fetch_verification_statuses(Tx& tx) {
  auto rows = tx.query(kFetchVerificationStatuses);
  if (!rows) return unexpected(rows.error());
  std::vector<SecurityVerificationStatusRow> out;
  for (const Row& row : *rows) {
    auto r = SecurityVerificationStatusRow::from_query_result(row);
    if (!r) return unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// --- Verification runs -------------------------------------------------------------------------

constexpr std::string_view kInsertChainVerification =
    "INSERT INTO \"security\".\"chain_verification\" (\"status\", \"started_at\", \"initiator\", \"started_by_name\", "
    "\"total_records\", \"checked_records\", \"num_workers\", \"chunk_size\") "
    "VALUES (2, CURRENT_TIMESTAMP, $1, $2, $3, 0, $4, $5) "
    "RETURNING \"id\", \"status\", \"started_at\", \"completed_at\", \"initiator\", \"started_by_name\", "
    "\"total_records\", \"checked_records\", \"num_workers\", \"chunk_size\", \"broken_id\"";

Result<SecurityChainVerificationRow, DbError> insert_chain_verification(Tx& tx, const NewChainVerification& run) {
  auto rows = tx.execute(kInsertChainVerification, run.initiator, run.started_by_name, run.total_records,
                         run.num_workers, run.chunk_size);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return unexpected(DbError::not_inserted());
  return SecurityChainVerificationRow::from_query_result(*row);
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
  auto rows = tx.query(kFetchChainVerification, id);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<SecurityChainVerificationRow>();
  auto r = SecurityChainVerificationRow::from_query_result(*row);
  if (!r) return unexpected(r.error());
  return std::optional<SecurityChainVerificationRow>(std::move(*r));
}

constexpr std::string_view kFetchLatestVerification =
    "SELECT "
    "\"chain_verification\".\"id\", \"chain_verification\".\"status\", \"chain_verification\".\"started_at\", "
    "\"chain_verification\".\"completed_at\", \"chain_verification\".\"initiator\", "
    "\"chain_verification\".\"started_by_name\", \"chain_verification\".\"total_records\", "
    "\"chain_verification\".\"checked_records\", \"chain_verification\".\"num_workers\", "
    "\"chain_verification\".\"chunk_size\", \"chain_verification\".\"broken_id\""
    " FROM \"security\".\"chain_verification\" ORDER BY \"chain_verification\".\"id\" DESC LIMIT 1";

Result<std::optional<SecurityChainVerificationRow>, DbError> fetch_latest_verification(Tx& tx) {
  auto rows = tx.query(kFetchLatestVerification);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<SecurityChainVerificationRow>();
  auto r = SecurityChainVerificationRow::from_query_result(*row);
  if (!r) return unexpected(r.error());
  return std::optional<SecurityChainVerificationRow>(std::move(*r));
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

Result<std::vector<SecurityChainVerificationRow>, DbError> fetch_running_verifications(Tx& tx) {
  auto rows = tx.query(kFetchRunningVerifications);
  if (!rows) return unexpected(rows.error());
  std::vector<SecurityChainVerificationRow> out;
  for (const Row& row : *rows) {
    auto r = SecurityChainVerificationRow::from_query_result(row);
    if (!r) return unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

constexpr std::string_view kVerificationRunningExists =
    "SELECT 1 AS running FROM \"security\".\"chain_verification\" WHERE \"chain_verification\".\"status\" = 2 LIMIT 1";

Result<bool, DbError> verification_running(Tx& tx) {
  auto rows = tx.query(kVerificationRunningExists);
  if (!rows) return unexpected(rows.error());
  return !rows->empty();
}

constexpr std::string_view kUpdateVerificationProgress =
    "UPDATE \"security\".\"chain_verification\" SET \"checked_records\" = $2 WHERE \"chain_verification\".\"id\" = $1";

Result<std::size_t, DbError> update_verification_progress(Tx& tx, std::int64_t id, std::int64_t checked_records) {
  return affected(tx.execute(kUpdateVerificationProgress, id, checked_records));
}

constexpr std::string_view kMarkVerificationCompleted =
    "UPDATE \"security\".\"chain_verification\" SET \"status\" = 3, \"completed_at\" = CURRENT_TIMESTAMP, "
    "\"checked_records\" = $2, \"broken_id\" = NULL WHERE \"chain_verification\".\"id\" = $1";

Result<std::size_t, DbError> mark_verification_completed(Tx& tx, std::int64_t id, std::int64_t checked_records) {
  return affected(tx.execute(kMarkVerificationCompleted, id, checked_records));
}

constexpr std::string_view kMarkVerificationBroken =
    "UPDATE \"security\".\"chain_verification\" SET \"status\" = 5, \"completed_at\" = CURRENT_TIMESTAMP, "
    "\"checked_records\" = $2, \"broken_id\" = $3 WHERE \"chain_verification\".\"id\" = $1";

Result<std::size_t, DbError> mark_verification_broken(Tx& tx, std::int64_t id, std::int64_t checked_records,
                                                      std::int64_t broken_id) {
  return affected(tx.execute(kMarkVerificationBroken, id, checked_records, broken_id));
}

constexpr std::string_view kMarkVerificationFailed =
    "UPDATE \"security\".\"chain_verification\" SET \"status\" = 4, \"completed_at\" = CURRENT_TIMESTAMP "
    "WHERE \"chain_verification\".\"id\" = $1";

Result<std::size_t, DbError> mark_verification_status_failed(Tx& tx, std::int64_t id) {
  return affected(tx.execute(kMarkVerificationFailed, id));
}

}  // namespace ndd::db::entities::security
