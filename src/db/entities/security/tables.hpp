// Companion tables of the security event log, reached through the security pool: the archive
// settings (and the chain anchor the archive leaves behind) and the runs of the chain verification.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::security {

// Keys of security.archive_settings.
inline constexpr std::string_view kArchiveEnabledKey = "security_log_archive_enabled";
inline constexpr std::string_view kArchivePathKey = "security_log_archive_path";
inline constexpr std::string_view kArchiveTargetSizeKey = "security_log_archive_target_size";
inline constexpr std::string_view kDiskAlertThresholdKey = "security_log_disk_alert_threshold";
inline constexpr std::string_view kChainAnchorIdKey = "security_log_chain_anchor_id";
inline constexpr std::string_view kChainAnchorHashKey = "security_log_chain_anchor_hash";

// States of a verification run.
enum class VerificationStatus : std::int16_t {
  Running = 2,
  Completed = 3,  // the whole chain checked without a break
  Failed = 4,
  ChainBroken = 5,
};

struct SecurityArchiveSettingsRow {
  static constexpr std::string_view kSchema = "security";
  static constexpr std::string_view kTable = "archive_settings";
  std::string key;
  std::string value;
  static SecurityArchiveSettingsRow decode(const Row& row, std::string_view prefix = {});
};

struct SecurityChainVerificationRow {
  static constexpr std::string_view kSchema = "security";
  static constexpr std::string_view kTable = "chain_verification";
  std::int64_t id = 0;
  std::int16_t status = 0;
  Timestamp started_at;
  std::optional<Timestamp> completed_at;
  std::optional<std::int32_t> initiator;
  std::optional<std::string> started_by_name;
  std::int64_t total_records = 0;
  std::int64_t checked_records = 0;
  std::int16_t num_workers = 0;
  std::int64_t chunk_size = 0;
  std::optional<std::int64_t> broken_id;
  static SecurityChainVerificationRow decode(const Row& row, std::string_view prefix = {});
};

// The one-column row of an event count, `COUNT(*) AS count`.
struct SecurityEventCountRow {
  std::int64_t count = 0;
  static SecurityEventCountRow decode(const Row& row, std::string_view prefix = {});
};

// Every setting, key to value (empty map for an empty table).
Result<std::map<std::string, std::string>, DbError> read_archive_settings(Tx& tx);

// One setting by key (security_log_chain_anchor_hash for the verification); nullopt when unset.
Result<std::optional<SecurityArchiveSettingsRow>, DbError> find_archive_setting(Tx& tx,
                                                                                std::string_view key);

// Sets one setting, replacing the value it had.
Result<void, DbError> upsert_archive_setting(Tx& tx, std::string_view key, std::string_view value);

// The run in state 2 (at most one); nullopt when none runs.
Result<std::optional<SecurityChainVerificationRow>, DbError> find_running_verification(Tx& tx);

// The run by id; nullopt when there is none.
Result<std::optional<SecurityChainVerificationRow>, DbError> find_verification_by_id(Tx& tx,
                                                                                     std::int64_t id);

// The newest run; nullopt when none has been started.
Result<std::optional<SecurityChainVerificationRow>, DbError> find_latest_verification(Tx& tx);

struct NewChainVerification {
  std::optional<std::int32_t> initiator;
  std::optional<std::string> started_by_name;
  std::int64_t total_records = 0;
  std::int16_t num_workers = 0;
  std::int64_t chunk_size = 0;
};

// Starts a run in state 2 and returns it as stored. The caller looks for a running one first, in
// the same transaction, so that at most one runs.
Result<SecurityChainVerificationRow, DbError> insert_verification(Tx& tx,
                                                                  const NewChainVerification& run);

// Progress of run `id`; the rows changed.
Result<std::uint64_t, DbError> update_verification_progress(Tx& tx, std::int64_t id,
                                                            std::int64_t checked_records);

// Ends run `id` as completed (3) or chain broken (5) with completed_at now(); the rows changed.
Result<std::uint64_t, DbError> finish_verification(Tx& tx, std::int64_t id,
                                                   VerificationStatus status,
                                                   std::int64_t checked_records,
                                                   std::optional<std::int64_t> broken_id);

// Ends run `id` as failed (4) with completed_at now(); the rows changed.
Result<std::uint64_t, DbError> mark_verification_failed(Tx& tx, std::int64_t id);

}  // namespace ndd::db::entities::security
