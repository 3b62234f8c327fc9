/*
 * Stores and reads the archive settings and the verification runs, with decoders that return a
 * bare row and may throw DecodeError. The functions that call them catch it and return its
 * DbError, so a caller sees statement and decoding failures alike as a Result. A run is inserted
 * in status 2, has its progress overwritten, and is closed by finish_verification or
 * mark_verification_failed. Neither closing statement checks the earlier status, so a second call
 * overwrites the first.
 */
#include "db/entities/security/tables.hpp"

#include <string>
#include <utility>

namespace ndd::db::entities::security {

namespace {

// Joins the two parts with no separator, so a prefix must bring its own: "run_" and "id" give
// "run_id", while an empty prefix gives the bare column name.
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

// Turns a query result into an error, an empty optional or the first row; further rows are
// ignored. The reference may bind to the temporary that tx.query returns, which lives until the
// caller's full return expression ends, after the row has been decoded into a value.
template <class T>
Result<std::optional<T>, DbError> read_one(const Result<Rows, DbError>& rows) {
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<T>{};
  try {
    return std::optional<T>(T::decode((*rows)[0]));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

}  // namespace

SecurityArchiveSettingsRow SecurityArchiveSettingsRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::string>(col(p, "key")), row.get<std::string>(col(p, "value"))};
}

// The seven columns read with `get` must be in the result and not NULL. The four read through
// `opt` may be left out, so dropping one from a SELECT list raises no error and just makes the
// field look unset.
SecurityChainVerificationRow SecurityChainVerificationRow::decode(const Row& row,
                                                                  std::string_view p) {
  SecurityChainVerificationRow r;
  r.id = row.get<std::int64_t>(col(p, "id"));
  r.status = row.get<std::int16_t>(col(p, "status"));
  r.started_at = row.get<Timestamp>(col(p, "started_at"));
  r.completed_at = opt<Timestamp>(row, col(p, "completed_at"));
  r.initiator = opt<std::int32_t>(row, col(p, "initiator"));
  r.started_by_name = opt<std::string>(row, col(p, "started_by_name"));
  r.total_records = row.get<std::int64_t>(col(p, "total_records"));
  r.checked_records = row.get<std::int64_t>(col(p, "checked_records"));
  r.num_workers = row.get<std::int16_t>(col(p, "num_workers"));
  r.chunk_size = row.get<std::int64_t>(col(p, "chunk_size"));
  r.broken_id = opt<std::int64_t>(row, col(p, "broken_id"));
  return r;
}

// The statement must name its column "count", which is the name PostgreSQL gives a bare count(*)
// and whose bigint type fits this field.
SecurityEventCountRow SecurityEventCountRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int64_t>(col(p, "count"))};
}

constexpr std::string_view kReadArchiveSettings =
    "SELECT key, value FROM security.archive_settings";

// The try block spans the whole loop, so a row that fails to decode discards the entries gathered
// so far: a failure on the third row returns the error, not a map of two. The result is ordered by
// key.
Result<std::map<std::string, std::string>, DbError> read_archive_settings(Tx& tx) {
  auto rows = tx.query(kReadArchiveSettings);
  if (!rows) return unexpected(rows.error());
  std::map<std::string, std::string> out;
  try {
    for (const Row& row : *rows) {
      auto setting = SecurityArchiveSettingsRow::decode(row);
      out[std::move(setting.key)] = std::move(setting.value);
    }
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

constexpr std::string_view kFindArchiveSetting =
    "SELECT key, value FROM security.archive_settings WHERE key = $1 LIMIT 1";

Result<std::optional<SecurityArchiveSettingsRow>, DbError> find_archive_setting(
    Tx& tx, std::string_view key) {
  return read_one<SecurityArchiveSettingsRow>(tx.query(kFindArchiveSetting, key));
}

constexpr std::string_view kUpsertArchiveSetting =
    "INSERT INTO security.archive_settings (key, value) VALUES ($1, $2) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";

Result<void, DbError> upsert_archive_setting(Tx& tx, std::string_view key, std::string_view value) {
  auto rows = tx.execute(kUpsertArchiveSetting, key, value);
  if (!rows) return unexpected(rows.error());
  return {};
}

// There is no ORDER BY, so if several runs have status 2, which of them is returned is up to the
// database.
constexpr std::string_view kFindRunningVerification =
    "SELECT id, status, started_at, completed_at, initiator, started_by_name, total_records, "
    "checked_records, num_workers, chunk_size, broken_id FROM security.chain_verification "
    "WHERE status = 2 LIMIT 1";

Result<std::optional<SecurityChainVerificationRow>, DbError> find_running_verification(Tx& tx) {
  return read_one<SecurityChainVerificationRow>(tx.query(kFindRunningVerification));
}

constexpr std::string_view kFindVerificationById =
    "SELECT id, status, started_at, completed_at, initiator, started_by_name, total_records, "
    "checked_records, num_workers, chunk_size, broken_id FROM security.chain_verification "
    "WHERE id = $1 LIMIT 1";

Result<std::optional<SecurityChainVerificationRow>, DbError> find_verification_by_id(
    Tx& tx, std::int64_t id) {
  return read_one<SecurityChainVerificationRow>(tx.query(kFindVerificationById, id));
}

constexpr std::string_view kFindLatestVerification =
    "SELECT id, status, started_at, completed_at, initiator, started_by_name, total_records, "
    "checked_records, num_workers, chunk_size, broken_id FROM security.chain_verification "
    "ORDER BY id DESC LIMIT 1";

Result<std::optional<SecurityChainVerificationRow>, DbError> find_latest_verification(Tx& tx) {
  return read_one<SecurityChainVerificationRow>(tx.query(kFindLatestVerification));
}

// started_at is not in the column list, so its value comes from the table, and it must not be NULL
// because decode requires it. RETURNING brings it back together with the new id.
constexpr std::string_view kInsertVerification =
    "INSERT INTO security.chain_verification (status, initiator, started_by_name, "
    "total_records, checked_records, num_workers, chunk_size) VALUES (2, $1, $2, $3, 0, $4, $5) "
    "RETURNING id, status, started_at, completed_at, initiator, started_by_name, total_records, "
    "checked_records, num_workers, chunk_size, broken_id";

Result<SecurityChainVerificationRow, DbError> insert_verification(Tx& tx,
                                                                  const NewChainVerification& run) {
  auto rows = tx.execute(kInsertVerification, run.initiator, run.started_by_name,
                         run.total_records, run.num_workers, run.chunk_size);
  if (!rows) return unexpected(rows.error());
  // Must come before the `[0]` below, which needs at least one row.
  if (rows->empty()) return unexpected(DbError::not_inserted());
  try {
    return SecurityChainVerificationRow::decode((*rows)[0]);
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

// The count is $1 and the id $2, the reverse of the function's parameters. Both are 64-bit
// integers, so binding them in the wrong order would compile and update a different row.
constexpr std::string_view kUpdateVerificationProgress =
    "UPDATE security.chain_verification SET checked_records = $1 WHERE id = $2";

Result<std::uint64_t, DbError> update_verification_progress(Tx& tx, std::int64_t id,
                                                            std::int64_t checked_records) {
  auto rows = tx.execute(kUpdateVerificationProgress, checked_records, id);
  if (!rows) return unexpected(rows.error());
  // Zero means that no run has this id and is returned as a success.
  return static_cast<std::uint64_t>(rows->affected_rows());
}

constexpr std::string_view kFinishVerification =
    "UPDATE security.chain_verification SET status = $1, completed_at = now(), "
    "checked_records = $2, broken_id = $3 WHERE id = $4";

Result<std::uint64_t, DbError> finish_verification(Tx& tx, std::int64_t id,
                                                   VerificationStatus status,
                                                   std::int64_t checked_records,
                                                   std::optional<std::int64_t> broken_id) {
  // The bound order follows the SQL, with the id last: for run 9 with 750 records checked and a
  // break at 700, $2 is 750, $3 is 700 and $4 is 9. An absent broken_id writes NULL over an
  // earlier value.
  auto rows = tx.execute(kFinishVerification, static_cast<std::int16_t>(status), checked_records,
                         broken_id, id);
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

// Unlike finish_verification, this leaves checked_records and broken_id as they were, so the
// caller needs to know only the id.
constexpr std::string_view kMarkVerificationFailed =
    "UPDATE security.chain_verification SET status = 4, completed_at = now() WHERE id = $1";

Result<std::uint64_t, DbError> mark_verification_failed(Tx& tx, std::int64_t id) {
  auto rows = tx.execute(kMarkVerificationFailed, id);
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

}  // namespace ndd::db::entities::security
