// The archive of the security event log: while the log table is larger than its target size, the
// oldest finished calendar month is written to a gzip-compressed CSV file in the archive
// directory and deleted from the table, with the chain anchor kept for the verifier.
//
// A period never loses a row: the file is written and synced under a temporary name, then the
// rows up to the last exported id are deleted in one transaction that also records the file as
// pending, then the file gets its final name and the pending mark is removed. A pass that finds
// a pending mark finishes the rename first, so a month never ends up in two files.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/security/events.hpp"
#include "db/entities/security/settings.hpp"
#include "error/security_log.hpp"

namespace ndd::security_log {

inline constexpr std::string_view kArchiveLogTarget = "nivaro_dedezu_dispatcher::core::security::security_archive";

inline constexpr std::string_view kDefaultArchiveDir = "/var/db/nivaro/security-archive/";
inline constexpr std::int64_t kDefaultArchiveTargetSize = 1073741824;
inline constexpr std::uint64_t kDefaultDiskAlertThreshold = 1073741824;

// Keys of security.archive_settings that the archive writes itself.
inline constexpr std::string_view kChainAnchorIdKey = "security_log_chain_anchor_id";
inline constexpr std::string_view kChainAnchorHashKey = "security_log_chain_anchor_hash";
// The archive file whose rows are deleted but which may still carry its temporary name.
inline constexpr std::string_view kArchivePendingKey = "security_log_archive_pending";

inline constexpr std::string_view kArchiveCsvHeader =
    "id,event_uuid,ts,event_type,category_id,severity_id,user_id,username,object_type,object_id,object_name,result,"
    "details,remote_ip,request_id,record_hash\n";

inline constexpr std::string_view kChecksumXattr = "user.x.file-feature.checksum";
inline constexpr std::string_view kRecordsCountXattr = "user.x.file-feature.records_count";

struct ArchiveSettings {
  bool enabled = true;
  std::string path;
  std::int64_t target_size = kDefaultArchiveTargetSize;
  std::uint64_t disk_alert_threshold = kDefaultDiskAlertThreshold;
};

// The settings as a pass reads them: a missing key or a value that does not parse takes its default.
ArchiveSettings parse_archive_settings(const db::entities::security::SettingsMap& rows, std::string_view default_dir);
// Optional "+" or "-" then digits only, within 64 bits.
std::optional<std::int64_t> parse_archive_target_size(std::string_view text);
// Optional "+" then digits only, within 64 unsigned bits.
std::optional<std::uint64_t> parse_disk_alert_threshold(std::string_view text);

// The directory, refused unless it is an absolute path without a ".." component:
// InvalidSettingValue "security_log_archive_path must be an absolute path without '..': {path}".
Result<void, error::SecurityLogError> validate_archive_dir(std::string_view path);

// The free and total bytes of the file system that holds `path`; both the largest value when it
// cannot be measured ("failed to check disk space for {}").
struct DiskSpace {
  std::uint64_t available = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
};
DiskSpace check_disk_space(const std::string& path);

// Day 1 of the month after `date`'s month.
std::chrono::year_month_day next_month_start(std::chrono::year_month_day date);
// 8 lower-case hex digits of a new random UUID.
std::string new_archive_tag();

// One month to archive and the names of its files.
struct ArchivePeriod {
  std::chrono::year_month_day start;
  std::chrono::year_month_day end;
  std::string label;        // 2025-03
  std::string dir;          // the archive directory as set
  std::string file_name;    // security_log_<tag>_01_03_2025-01_04_2025.csv.gz
  std::string final_path;   // the directory joined with file_name
  std::string tmp_path;     // final_path + ".tmp"
  std::string cursor_name;  // archive_cursor_<tag>
  std::string start_text;   // 2025-03-01T00:00:00+00:00
  std::string end_text;
};
ArchivePeriod make_archive_period(std::string_view dir, std::chrono::year_month_day month_start, std::string_view tag);

// The directory joined with a file name (one "/" between them).
std::string join_archive_path(std::string_view dir, std::string_view name);

// One CSV line of the archive file for a stored row, with its line feed.
std::string archive_csv_line(const db::entities::security::SecuritySecurityEventLogRow& row);

// --- The archive files, as the client methods see them (blocking; run on the file pool) ---------

inline constexpr std::string_view kArchiveFilePrefix = "security_log_";
inline constexpr std::string_view kArchiveFileSuffix = ".csv.gz";

// One attribute ("user.x.…") of the path itself, invalid UTF-8 replaced; none when it is absent
// or cannot be read. A symbolic link at the path is not followed.
std::optional<std::string> get_xattr(const std::string& path, const std::string& name);

// Optional "+" or "-" then digits only, within signed 64 bits.
std::optional<std::int64_t> parse_records_count(std::string_view text);

// One archive of the directory: a finished file, or one still being written (`completed` false,
// named as it will be when finished).
struct ArchiveListEntry {
  std::string filename;
  bool completed = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> archived_at;  // modification time, seconds (0 before the epoch)
  std::optional<std::int64_t> records;
  std::optional<std::string> sha256;
};

// The archives of `dir`, newest name first (descending bytes; of equal names the finished one
// first); the error text when the directory cannot be opened. Entries are chosen by name only.
Result<std::vector<ArchiveListEntry>, std::string> list_archive_dir(const std::string& dir);

// Whether `filename` names a finished archive: "security_log_" + a non-empty name + ".csv.gz",
// one path component without "/" or NUL.
bool is_archive_file_name(std::string_view filename);

// A finished archive verified for export: its size and the checksum computed from its content.
struct VerifiedArchive {
  std::string path;
  std::uint64_t size = 0;
  std::string checksum;  // "sha256:" + 64 lower-case hex digits
};

// Opens `filename` directly inside `dir` without following a link, requires a regular file that
// no ".csv.tmp"/".csv.gz.tmp" marker declares unfinished, hashes the opened file and compares the
// digest with its recorded checksum attribute (when there is one). ArchiveNotFound for anything
// that is not such a file, ArchiveNotReady, ArchiveIntegrityViolation, or DbError with the read
// error's text.
Result<VerifiedArchive, error::SecurityLogError> verify_archive_for_export(const std::string& dir,
                                                                           const std::string& filename);

// Appends one CSV field: as it stands, or quoted with its quotes doubled when it holds a comma,
// a quote or a line break.
void csv_field(std::string& out, std::string_view field);

}  // namespace ndd::security_log
