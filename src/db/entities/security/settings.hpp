// The settings and verification tables of the security database: the archive and e-mail
// key-value settings, the verification states and one row per hash-chain verification run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "db/entities/security/events.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::security {

using SettingsMap = std::unordered_map<std::string, std::string>;

// Keys of security.archive_settings.
inline constexpr std::string_view kArchiveEnabledKey = "security_log_archive_enabled";
inline constexpr std::string_view kArchivePathKey = "security_log_archive_path";
inline constexpr std::string_view kArchiveTargetSizeKey = "security_log_archive_target_size";
inline constexpr std::string_view kDiskAlertThresholdKey = "security_log_disk_alert_threshold";
inline constexpr std::string_view kChainAnchorIdKey = "security_log_chain_anchor_id";
inline constexpr std::string_view kChainAnchorHashKey = "security_log_chain_anchor_hash";

// One row of security.archive_settings.
struct SecurityArchiveSettingsRow {
  std::string key;
  std::string value;

  static Result<SecurityArchiveSettingsRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// One row of security.email_settings.
struct SecurityEmailSettingsRow {
  std::string key;
  std::string value;

  static Result<SecurityEmailSettingsRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// One row of security.verification_status.
struct SecurityVerificationStatusRow {
  std::int16_t id = 0;
  std::string name;

  static Result<SecurityVerificationStatusRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The states a run row is written with.
inline constexpr std::int16_t kVerificationRunning = 2;
inline constexpr std::int16_t kVerificationCompleted = 3;
inline constexpr std::int16_t kVerificationFailed = 4;
inline constexpr std::int16_t kVerificationChainBroken = 5;

// One row of security.chain_verification: one hash-chain verification run.
struct SecurityChainVerificationRow {
  std::int64_t id = 0;
  std::int16_t status = 0;
  Timestamp started_at{};
  std::optional<Timestamp> completed_at;
  std::optional<std::int32_t> initiator;
  std::optional<std::string> started_by_name;
  std::int64_t total_records = 0;
  std::int64_t checked_records = 0;
  std::int16_t num_workers = 0;
  std::int64_t chunk_size = 0;
  std::optional<std::int64_t> broken_id;

  static Result<SecurityChainVerificationRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// Every row of security.archive_settings, key to value; a repeated key keeps the later row. The
// first row that fails to read ends the call with its error.
Result<SettingsMap, DbError> fetch_archive_settings(Tx& tx);
// The same for security.email_settings.
Result<SettingsMap, DbError> fetch_email_settings(Tx& tx);
// The value of one archive setting; none when the key has no row.
Result<std::optional<std::string>, DbError> fetch_archive_setting(Tx& tx, std::string_view key);

// Sets one archive setting, replacing the value it had.
Result<void, DbError> upsert_archive_setting(Tx& tx, std::string_view key, std::string_view value);
// Sets one e-mail setting, replacing the value it had.
Result<void, DbError> upsert_email_setting(Tx& tx, std::string_view key, std::string_view value);

// Every row of security.verification_status by id.
Result<std::vector<SecurityVerificationStatusRow>, DbError> fetch_verification_statuses(Tx& tx);

// --- Verification runs -------------------------------------------------------------------------

struct NewChainVerification {
  std::optional<std::int32_t> initiator;
  std::optional<std::string> started_by_name;
  std::int64_t total_records = 0;
  std::int16_t num_workers = 0;
  std::int64_t chunk_size = 0;
};

// Inserts a run with status 2 (running), started now, nothing checked; returns the stored row
// with the id the database gave it.
Result<SecurityChainVerificationRow, DbError> insert_chain_verification(Tx& tx, const NewChainVerification& run);

// The run row with that id, none when there is none.
Result<std::optional<SecurityChainVerificationRow>, DbError> fetch_chain_verification(Tx& tx, std::int64_t id);
// The newest run, none when no run was ever started.
Result<std::optional<SecurityChainVerificationRow>, DbError> fetch_latest_verification(Tx& tx);
// The runs whose status is 2 (running).
Result<std::vector<SecurityChainVerificationRow>, DbError> fetch_running_verifications(Tx& tx);
// Whether a run with status 2 exists.
Result<bool, DbError> verification_running(Tx& tx);

// Each returns the number of rows changed (0 or 1).
Result<std::size_t, DbError> update_verification_progress(Tx& tx, std::int64_t id, std::int64_t checked_records);
// Status 3, completed now, `checked_records`, broken_id cleared.
Result<std::size_t, DbError> mark_verification_completed(Tx& tx, std::int64_t id, std::int64_t checked_records);
// Status 5, completed now, `checked_records`, `broken_id`.
Result<std::size_t, DbError> mark_verification_broken(Tx& tx, std::int64_t id, std::int64_t checked_records,
                                                      std::int64_t broken_id);
// Status 4, completed now; the counts and broken_id stay.
Result<std::size_t, DbError> mark_verification_status_failed(Tx& tx, std::int64_t id);

}  // namespace ndd::db::entities::security
