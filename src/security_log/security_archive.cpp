/*
 * Moves past months of the security event table into gzip-compressed CSV files once the table
 * outgrows its target size, and lists and verifies those files. A pass reads the settings,
 * completes a marked file, clears leftovers, checks disk space and then exports the oldest month
 * in a loop. An export goes to a temporary file, one transaction deletes the rows and stores the
 * final path as a pending mark, and only then is the file renamed and the mark removed. Checksum
 * and record count travel as extended attributes of the file, for listing and verification.
 */
#include "security_log/security_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "config/parse.hpp"
#include "core/integer.hpp"
#include "core/runtime/run_blocking.hpp"
#include "security_log/security_log_state.hpp"
#include "core/uuid.hpp"
#include "db/entities/security/settings.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "platform/xattr.hpp"

namespace ndd::security_log {

namespace asio = boost::asio;
namespace ent = db::entities::security;
namespace fs = std::filesystem;
using detail::StepError;

namespace {

constexpr std::string_view kEnabledKey = "security_log_archive_enabled";
constexpr std::string_view kPathKey = "security_log_archive_path";
constexpr std::string_view kTargetSizeKey = "security_log_archive_target_size";
constexpr std::string_view kThresholdKey = "security_log_disk_alert_threshold";

// Rows per FETCH. One batch is decoded, joined into one text and compressed before the next is
// asked for, so this number sets the peak memory of the export.
constexpr int kFetchBatch = 10000;

constexpr std::string_view kTableSize = "SELECT pg_total_relation_size('security.security_event_log') AS size";
constexpr std::string_view kOldestEvent = "SELECT ts FROM security.security_event_log ORDER BY ts ASC LIMIT 1";
// The first id of a later month: the period's rows are the chain's prefix below it, so the rows
// left after the delete always continue from the anchor.
constexpr std::string_view kNextPeriodFirstId =
    "SELECT min(id) AS next_id FROM security.security_event_log WHERE ts >= $1::timestamptz";
// The {} takes the cursor name, which PostgreSQL does not accept as a bound parameter. Without
// ORDER BY id the last row fetched would not carry the highest id, and archive_period deletes up
// to exactly that id.
constexpr std::string_view kDeclareArchiveCursor =
    "DECLARE {} CURSOR FOR SELECT * FROM security.security_event_log "
    "WHERE ts >= $1::timestamptz AND ts < $2::timestamptz AND id <= $3 ORDER BY id";
constexpr std::string_view kFetch = "FETCH {} FROM {}";
constexpr std::string_view kClose = "CLOSE {}";
constexpr std::string_view kVerificationLock = "SELECT pg_advisory_xact_lock(hashtext('chain_verification'))";
// One statement deletes the month's rows with their acknowledgements and moves the chain anchor to
// the deleted row with the highest id that has a hash. PostgreSQL runs data-modifying WITH parts
// to completion even when the main query does not read them, so the final SELECT only has to name
// deleted. If no deleted row has a hash, anchor is empty and the stored anchor stays as it was.
constexpr std::string_view kPurgePeriod =
    "WITH deleted AS (\n"
    "    DELETE FROM security.security_event_log\n"
    "    WHERE ts >= $1::timestamptz AND ts < $2::timestamptz AND id <= $3\n"
    "    RETURNING id, record_hash\n"
    "),\n"
    "ack_del AS (\n"
    "    DELETE FROM security.security_event_ack WHERE event_id IN (SELECT id FROM deleted)\n"
    "),\n"
    "anchor AS (\n"
    "    SELECT id, record_hash FROM deleted\n"
    "    WHERE record_hash IS NOT NULL ORDER BY id DESC LIMIT 1\n"
    "),\n"
    "up_id AS (\n"
    "    INSERT INTO security.archive_settings (key, value)\n"
    "    SELECT 'security_log_chain_anchor_id', a.id::text FROM anchor a\n"
    "    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value\n"
    "),\n"
    "up_hash AS (\n"
    "    INSERT INTO security.archive_settings (key, value)\n"
    "    SELECT 'security_log_chain_anchor_hash', a.record_hash FROM anchor a\n"
    "    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value\n"
    ")\n"
    "SELECT count(*) AS deleted_count FROM deleted";
constexpr std::string_view kSetSetting =
    "INSERT INTO security.archive_settings (key, value) VALUES ($1, $2) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
// Matches the value as well as the key: a mark that names another file by now stays in place.
constexpr std::string_view kDeleteSetting = "DELETE FROM security.archive_settings WHERE key = $1 AND value = $2";
constexpr std::string_view kVacuum = "VACUUM (ANALYZE) security.security_event_log";

std::string errno_text(int e) { return std::strerror(e); }

// Every missing directory of the path, each created 0700.
Result<void, std::string> create_private_dirs(const std::string& dir) {
  // For /a/b the prefixes are empty, /a and /a/b. The empty one, from the leading slash, is
  // skipped, and a directory that exists keeps its mode because EEXIST counts as success.
  std::string prefix;
  for (std::size_t pos = 0; pos <= dir.size();) {
    const auto next = dir.find('/', pos);
    const auto end = next == std::string::npos ? dir.size() : next;
    prefix = dir.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return unexpected(fmt::format("create archive directory '{}': {}", prefix, errno_text(errno)));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // mkdir also reports EEXIST when a plain file has the name, so the loop alone does not prove
  // that a directory is there.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return unexpected(fmt::format("create archive directory '{}': not a directory", dir));
  return {};
}

// Syncs a directory, so a rename in it survives a crash.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A gzip stream (RFC 1952) written to a new file with mode 0600, its compressed bytes hashed.
class GzipFile {
 public:
  GzipFile() = default;
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;
  // Each resource is released only if it was acquired, so an object whose create failed half way,
  // or one dropped between writes, is cleaned up here. The file itself stays on disk;
  // run_archive_iteration removes it by its temporary name.
  ~GzipFile() {
    if (open_) deflateEnd(&z_);
    if (fd_ >= 0) ::close(fd_);
    if (md_) EVP_MD_CTX_free(md_);
  }

  Result<void, std::string> create(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return unexpected(fmt::format("create '{}': {}", path, errno_text(errno)));
    // An earlier file of the same name may have had a wider mode.
    if (::fchmod(fd_, 0600) != 0) return unexpected(fmt::format("chmod '{}': {}", path, errno_text(errno)));
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) return unexpected(std::string("sha256 init failed"));
    // 15 window bits plus 16: the gzip wrapper; level 6 as gzip's default.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return unexpected(std::string("zlib init failed"));
    // From here the destructor owes zlib a deflateEnd.
    open_ = true;
    return {};
  }

  Result<void, std::string> write(std::string_view text) { return pump(text, Z_NO_FLUSH); }

  // Ends the stream and syncs the file to disk.
  Result<void, std::string> finish() {
    // The order matters: Z_FINISH makes pump emit the last compressed bytes and the gzip trailer,
    // which must be written before the fsync and hashed before the digest is finalised. The object
    // takes no more writes afterwards.
    if (auto r = pump({}, Z_FINISH); !r) return r;
    if (::fsync(fd_) != 0) return unexpected(fmt::format("fsync '{}': {}", path_, errno_text(errno)));
    if (::close(fd_) != 0) {
      // Linux releases the descriptor even when close reports an error, so the destructor must not
      // close the number again: another thread may own it by then.
      fd_ = -1;
      return unexpected(fmt::format("close '{}': {}", path_, errno_text(errno)));
    }
    fd_ = -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    sha256_.clear();
    for (unsigned i = 0; i < len; ++i) {
      sha256_ += kHex[digest[i] >> 4];
      sha256_ += kHex[digest[i] & 0x0F];
    }
    return {};
  }

  const std::string& sha256() const noexcept { return sha256_; }
  std::uint64_t size() const noexcept { return written_; }

 private:
  Result<void, std::string> pump(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    unsigned char out[64 * 1024];
    // Each turn offers deflate an empty 64 KiB buffer. Without Z_FINISH the loop ends once the
    // input is consumed and the buffer did not fill; a full buffer means that more output may be
    // waiting. With Z_FINISH it goes on until Z_STREAM_END, since the rest may need several
    // buffers. Z_BUF_ERROR needs no handling: it only says that no progress was possible, as when
    // the previous turn filled the buffer exactly.
    for (;;) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return unexpected(std::string("zlib deflate failed"));
      const std::size_t have = sizeof out - z_.avail_out;
      if (have > 0) {
        if (auto r = put(out, have); !r) return r;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return {};
  }

  Result<void, std::string> put(const unsigned char* data, std::size_t n) {
    // The whole block is hashed once, ahead of the loop, because the loop moves data and shrinks n
    // when write accepts only a part.
    EVP_DigestUpdate(md_, data, n);
    while (n > 0) {
      const auto w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return unexpected(fmt::format("write '{}': {}", path_, errno_text(errno)));
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      written_ += static_cast<std::uint64_t>(w);
    }
    return {};
  }

  std::string path_;
  int fd_ = -1;
  z_stream z_{};
  bool open_ = false;
  EVP_MD_CTX* md_ = nullptr;
  std::string sha256_;
  std::uint64_t written_ = 0;
};


// Removes the files an interrupted pass left under a temporary name.
void cleanup_orphaned_archive_files(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    // A name such as security_log_1a2b3c4d_01_03_2024-01_04_2024.csv.gz.tmp goes; the same name
    // without .tmp stays, since it ends in .gz. Files with another prefix are left alone.
    if (!name.starts_with("security_log_") || !(name.ends_with(".tmp") || name.ends_with(".csv"))) continue;
    NLOG_WARN(kArchiveLogTarget, "cleanup orphaned tmp: {}", name);
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// A cancelled wait throws out of the coroutine. That matters to run_security_archive_task, whose
// loop has no exit of its own.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::year_month_day month_of(db::entities::Timestamp ts) {
  const std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(ts));
  return ymd.year() / ymd.month() / std::chrono::day(1);
}

// What the export hands to the later steps: size and sha256 describe the compressed file, and
// last_id is the upper limit of the delete, none if no row was read.
struct ExportResult {
  std::int64_t records = 0;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_id;
};

}  // namespace

void csv_field(std::string& out, std::string_view field) {
  // Text without a comma, quote or line break is written as it is. Otherwise the field is quoted
  // and inner quotes are doubled: a"b becomes "a""b".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// --- Settings and names --------------------------------------------------------------------------

std::optional<std::int64_t> parse_archive_target_size(std::string_view text) {
  // A "+" before the "-" is passed over: "+-5" has always read -5.
  if (text.starts_with("+-")) text.remove_prefix(1);
  return core::parse_int_or_none<std::int64_t>(text);
}

std::optional<std::uint64_t> parse_disk_alert_threshold(std::string_view text) {
  return core::parse_int_or_none<std::uint64_t>(text);
}

ArchiveSettings parse_archive_settings(const ent::SettingsMap& rows, std::string_view default_dir) {
  ArchiveSettings s;
  // The defaults stand until a row replaces them, so a missing key is not an error. A number that
  // cannot be parsed falls back to its default too, while the path is taken as it is and checked
  // later by run_archive_iteration.
  s.path = std::string(default_dir);
  if (auto it = rows.find(std::string(kEnabledKey)); it != rows.end()) s.enabled = it->second == "true";
  if (auto it = rows.find(std::string(kPathKey)); it != rows.end()) s.path = it->second;
  if (auto it = rows.find(std::string(kTargetSizeKey)); it != rows.end())
    s.target_size = parse_archive_target_size(it->second).value_or(kDefaultArchiveTargetSize);
  if (auto it = rows.find(std::string(kThresholdKey)); it != rows.end())
    s.disk_alert_threshold = parse_disk_alert_threshold(it->second).value_or(kDefaultDiskAlertThreshold);
  return s;
}

Result<void, error::SecurityLogError> validate_archive_dir(std::string_view path) {
  bool ok = path.starts_with('/');
  for (std::size_t pos = 0; ok && pos <= path.size();) {
    const auto next = path.find('/', pos);
    const auto part = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (part == "..") ok = false;
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (ok && path.find('\0') != std::string_view::npos) ok = false;
  if (ok) return {};
  return unexpected(error::SecurityLogError::InvalidSettingValue(
      fmt::format("security_log_archive_path must be an absolute path without '..': {}", path)));
}

DiskSpace check_disk_space(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) {
    NLOG_WARN(kArchiveLogTarget, "failed to check disk space for {}", path);
    return {};
  }
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero. f_bavail
  // leaves out the blocks reserved for root, so 1000 such blocks of 4096 bytes give 4096000 bytes
  // available.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::chrono::year_month_day next_month_start(std::chrono::year_month_day date) {
  // Going to the first day before adding the month avoids dates that do not exist, such as 31
  // February from 31 January. 2024-12-17 gives 2024-12-01 and then 2025-01-01.
  const auto first = date.year() / date.month() / std::chrono::day(1);
  return std::chrono::year_month_day(first + std::chrono::months(1));
}

// The first group of the UUID text, eight hexadecimal digits. It keeps two files for the same
// month apart, and it can stand unquoted inside the cursor name.
std::string new_archive_tag() { return core::Uuid::random_v4().to_string().substr(0, 8); }

std::string join_archive_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Derives the names of one month from its start and the tag. Directory /a, March 2024 and tag
// 1a2b3c4d give start 2024-03-01, end 2024-04-01, label 2024-03 and the file
// /a/security_log_1a2b3c4d_01_03_2024-01_04_2024.csv.gz. The end is exclusive, as the queries
// compare with ts < end.
ArchivePeriod make_archive_period(std::string_view dir, std::chrono::year_month_day month_start, std::string_view tag) {
  ArchivePeriod p;
  p.start = month_start.year() / month_start.month() / std::chrono::day(1);
  p.end = next_month_start(p.start);
  const auto dmy = [](std::chrono::year_month_day d) {
    return fmt::format("{:02}_{:02}_{:04}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                       static_cast<int>(d.year()));
  };
  const auto day_text = [](std::chrono::year_month_day d) {
    // The explicit +00:00 ties the month limits to UTC; without it PostgreSQL would read the text
    // in the session's time zone.
    return fmt::format("{:04}-{:02}-{:02}T00:00:00+00:00", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
  };
  p.label = fmt::format("{:04}-{:02}", static_cast<int>(p.start.year()), static_cast<unsigned>(p.start.month()));
  p.dir = std::string(dir);
  p.file_name = fmt::format("security_log_{}_{}-{}.csv.gz", tag, dmy(p.start), dmy(p.end));
  p.final_path = join_archive_path(dir, p.file_name);
  // In the same directory as the final file, so the later rename stays within one directory and
  // switches the name in one step.
  p.tmp_path = p.final_path + ".tmp";
  p.cursor_name = fmt::format("archive_cursor_{}", tag);
  p.start_text = day_text(p.start);
  p.end_text = day_text(p.end);
  return p;
}

// The order of the columns is fixed here, while archive_period writes kArchiveCsvHeader on its
// own: a change to one needs the same change in the other. A null value leaves its field empty,
// and so does an empty text, so the two look the same in the file.
std::string archive_csv_line(const ent::SecuritySecurityEventLogRow& r) {
  std::string line;
  const auto opt = [&](const std::optional<std::string>& v) {
    if (v) csv_field(line, *v);
  };
  line += std::to_string(r.id);
  line += ',';
  line += r.event_uuid.to_string();
  line += ',';
  line += format_rfc3339_utc(r.ts);
  line += ',';
  csv_field(line, r.event_type);
  line += ',';
  line += std::to_string(r.category_id);
  line += ',';
  line += std::to_string(r.severity_id);
  line += ',';
  if (r.user_id) line += std::to_string(*r.user_id);
  line += ',';
  opt(r.username);
  line += ',';
  opt(r.object_type);
  line += ',';
  opt(r.object_id);
  line += ',';
  opt(r.object_name);
  line += ',';
  csv_field(line, r.result);
  line += ',';
  csv_field(line, details_hash_text(r.details));
  line += ',';
  if (r.remote_ip) line += r.remote_ip->to_string();
  line += ',';
  if (r.request_id) line += r.request_id->to_string();
  line += ',';
  opt(r.record_hash);
  line += '\n';
  return line;
}

// --- The task and one pass ------------------------------------------------------------------------

bool SecurityLog::spawn_security_archive_task() {
  // exchange lets one caller through even when several call at once; later calls get false and
  // start nothing.
  if (state_->archive_spawned.exchange(true)) return false;
  return state_->archive_tasks.spawn("security archive", run_security_archive_task());
}

asio::awaitable<void> SecurityLog::run_security_archive_task() {
  auto self = shared_from_this();
  auto& s = *state_;
  NLOG_INFO(kArchiveLogTarget, "Security archive task started, initial delay {}s", s.options.archive_initial_delay.count());
  co_await sleep_for(s.options.archive_initial_delay);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (auto pass = co_await run_archive_iteration(); !pass)
      NLOG_ERROR(kArchiveLogTarget, "archive iteration failed: {}", pass.error());
    // Ticks missed while a pass ran long follow at once, one after another.
    next += s.options.archive_period;
    // With a period of 60 s and a first pass of 150 s, next is 60 while now is 150, so a second
    // pass starts at once. If that one is short, next becomes 120 and a third follows at once;
    // then next is 180 and the task sleeps for the rest.
    const auto now = std::chrono::steady_clock::now();
    if (next > now) co_await sleep_for(next - now);
  }
}

asio::awaitable<Result<void, std::string>> SecurityLog::run_archive_iteration() {
  auto self = shared_from_this();
  auto& s = *state_;
  if (!s.deps.pool) co_return unexpected(std::string("Security PostgreSQL pool not initialized"));
  auto& pool = *s.deps.pool;
  auto& files = *s.deps.file_pool;

  auto rows = co_await pool.with_connection([](db::Tx& tx) { return ent::fetch_archive_settings(tx); });
  if (!rows) co_return unexpected(rows.error().text());
  const auto settings = parse_archive_settings(*rows, s.deps.default_archive_dir);
  // Stands before any file is touched: while archiving is off, no pending file is completed and no
  // leftover removed.
  if (!settings.enabled) {
    NLOG_WARN(kArchiveLogTarget, "archive iteration skipped: archive_enabled = false");
    co_return Result<void, std::string>{};
  }
  if (auto valid = validate_archive_dir(settings.path); !valid) co_return unexpected(valid.error().message());

  // A period whose rows were deleted but whose file kept its temporary name is finished first,
  // before the clean-up would take that file for an orphan.
  if (auto pending = rows->find(std::string(kArchivePendingKey)); pending != rows->end())
    co_await finish_pending_archive(pending->second);
  // Runs ahead of the loop below, whose own temporary file matches the same pattern and would be
  // removed.
  co_await core::runtime::run_blocking(files, [&] { cleanup_orphaned_archive_files(settings.path); });

  const auto space = co_await core::runtime::run_blocking(files, [&] { return s.options.disk_space(settings.path); });
  // Space equal to the threshold already counts as low. With nothing left at all, a second event
  // of type SystemDiskSpaceExhausted follows with the same details, which is why low is copied
  // into the first call and not moved.
  if (space.available <= settings.disk_alert_threshold) {
    NLOG_WARN(kArchiveLogTarget, "disk space low: {} bytes available, threshold {}", space.available,
              settings.disk_alert_threshold);
    const nlohmann::json details{{"mounted_on", settings.path}, {"available", space.available}, {"total", space.total}};
    SecurityEvent low;
    low.event_type = SecurityEventType::SystemDiskSpaceLow;
    low.details = details;
    emit_security_event(low);
    if (space.available == 0) {
      low.event_type = SecurityEventType::SystemDiskSpaceExhausted;
      emit_security_event(low);
    }
    NLOG_WARN(kArchiveLogTarget, "archive iteration skipped: insufficient disk space");
    co_return Result<void, std::string>{};
  }

  // A verification run reads the chain from its start: rows are not removed under it.
  auto running = co_await pool.with_connection([](db::Tx& tx) { return ent::verification_running(tx); });
  if (!running) co_return unexpected(fmt::format("check running verification: {}", running.error().text()));
  // An early way out that spares a long export. A run may still start during the export, so
  // archive_period asks again inside the deleting transaction, under the lock.
  if (*running) {
    NLOG_INFO(kArchiveLogTarget, "archive iteration skipped: a chain verification is running");
    co_return Result<void, std::string>{};
  }

  // One month per turn, oldest first, with the table measured again each time. The loop ends when
  // the size is at or below the target, no rows are left, the oldest month is the current one,
  // nothing was exported, or a step fails.
  for (;;) {
    auto size = co_await pool.with_connection([](db::Tx& tx) -> Result<std::optional<std::int64_t>, db::DbError> {
      auto r = tx.query(kTableSize);
      if (!r) return unexpected(r.error());
      auto row = r->first();
      if (!row) return std::optional<std::int64_t>();
      try {
        return std::optional<std::int64_t>(row->get<std::optional<std::int64_t>>("size").value_or(0));
      } catch (const db::DecodeError& e) {
        return unexpected(e.error());
      }
    });
    if (!size) co_return unexpected(size.error().text());
    if (!*size) co_return unexpected(std::string("pg_total_relation_size returned no rows"));
    NLOG_DEBUG(kArchiveLogTarget, "archive check: table size = {} bytes, threshold = {}", **size, settings.target_size);
    // With a target of 1000 bytes, a size of 1000 stops here and 1001 goes on. A negative target
    // lies below any size, so then only the other exits end the loop.
    if (**size <= settings.target_size) co_return Result<void, std::string>{};
    NLOG_INFO(kArchiveLogTarget, "archive check: table size {} exceeds threshold {}, starting archival", **size,
              settings.target_size);

    auto oldest = co_await pool.with_connection([](db::Tx& tx) -> Result<std::optional<db::entities::Timestamp>, db::DbError> {
      auto r = tx.query(kOldestEvent);
      if (!r) return unexpected(r.error());
      auto row = r->first();
      if (!row) return std::optional<db::entities::Timestamp>();
      auto text = row->raw("ts");
      auto ts = text ? db::entities::parse_timestamptz(*text) : std::nullopt;
      if (!ts)
        return unexpected(db::DbError::type_error(fmt::format("A null value was encountered while decoding \"{}\"", "ts")));
      return ts;
    });
    if (!oldest) co_return unexpected(oldest.error().text());
    if (!*oldest) {
      NLOG_INFO(kArchiveLogTarget, "no records to archive");
      co_return Result<void, std::string>{};
    }
    const auto month = month_of(**oldest);
    const auto current = month_of(truncate_to_micros(s.now()));
    auto period = make_archive_period(settings.path, month, new_archive_tag());
    // The month still being written is never archived: its rows are not all there yet.
    if (std::chrono::sys_days(month) >= std::chrono::sys_days(current)) {
      NLOG_INFO(kArchiveLogTarget, "archive check: the oldest records are from the current month {}, nothing to archive",
                period.label);
      co_return Result<void, std::string>{};
    }
    NLOG_INFO(kArchiveLogTarget, "archiving period: {}", period.label);
    auto archived = co_await archive_period(period);
    if (!archived) {
      NLOG_ERROR(kArchiveLogTarget, "archive failed: {}, cleaning up tmp files", archived.error());
      co_await core::runtime::run_blocking(files, [&] {
        std::error_code ec;
        fs::remove(period.tmp_path, ec);
      });
      NLOG_ERROR(kArchiveLogTarget, "archive failed for period {}: {}", period.label, archived.error());
      // The failure is already logged; an error returned here would make the task log it again.
      co_return Result<void, std::string>{};
    }
    // Nothing of the oldest month could be read: measuring again would find the same month.
    if (!*archived) co_return Result<void, std::string>{};
  }
}

// The mark was committed together with the delete, so the rows of the file it names are no longer
// in the table. Three states are handled: the temporary file is still there and is renamed; only
// the final file exists, so just the mark was left over; or neither exists, which is logged as an
// error. The mark is then deleted, except after a failed rename.
asio::awaitable<void> SecurityLog::finish_pending_archive(const std::string& final_path) {
  auto& s = *state_;
  const auto tmp = final_path + ".tmp";
  if (!validate_archive_dir(final_path)) co_return;
  const bool done = co_await core::runtime::run_blocking(*s.deps.file_pool, [&] {
    std::error_code ec;
    if (fs::exists(tmp, ec)) {
      fs::rename(tmp, final_path, ec);
      if (ec) {
        NLOG_ERROR(kArchiveLogTarget, "archive file {} of an interrupted pass not completed: {}", final_path, ec.message());
        return false;
      }
      // Ahead of deleting the mark: the new name should be on disk before the record that points
      // to the file goes.
      sync_dir(parent_dir(final_path));
      NLOG_INFO(kArchiveLogTarget, "archive file {} of an interrupted pass completed", final_path);
    } else if (!fs::exists(final_path, ec)) {
      NLOG_ERROR(kArchiveLogTarget, "archive file {} of an interrupted pass is missing", final_path);
    }
    return true;
  });
  if (!done) co_return;
  auto cleared = co_await s.deps.pool->with_connection(
      [&](db::Tx& tx) { return tx.execute(kDeleteSetting, kArchivePendingKey, final_path); });
  if (!cleared) NLOG_WARN(kArchiveLogTarget, "archive pending mark not cleared: {}", cleared.error().text());
}

// Exports one month and then deletes it. True means that the rows are in the file and gone from
// the table, false that there was nothing to export; on an error run_archive_iteration removes the
// temporary file.
asio::awaitable<Result<bool, std::string>> SecurityLog::archive_period(const ArchivePeriod& period) {
  auto self = shared_from_this();
  auto& s = *state_;
  auto& pool = *s.deps.pool;
  auto& files = *s.deps.file_pool;

  if (auto dir = co_await core::runtime::run_blocking(files, [&] { return create_private_dirs(period.dir); }); !dir)
    co_return unexpected(dir.error());

  // The export: one transaction with its cursor; the compressed file is written by the same
  // blocking thread, batch by batch, so at most one batch is held in memory.
  std::optional<Result<ExportResult, std::string>> exported;
  co_await pool.tx([&](db::Tx& tx) -> Result<bool, db::DbError> {
    // Keeps the full result in exported and gives the pool only success or a general failure.
    // After the call an empty exported means that the body never ran, which tells a failed start
    // from a failed export.
    const auto done = [&](Result<ExportResult, std::string> r) -> Result<bool, db::DbError> {
      const bool ok = r.has_value();
      exported = std::move(r);
      if (ok) return true;
      return unexpected(db::DbError::other("archive export ended"));
    };
    auto next = tx.query(kNextPeriodFirstId, period.end_text);
    if (!next) return done(unexpected(fmt::format("next period id: {}", next.error().text())));
    // min(id) is null when no row of a later month exists; the limit then excludes nothing.
    std::int64_t bound = std::numeric_limits<std::int64_t>::max();
    if (auto row = next->first(); row && !row->is_null("next_id")) {
      auto first = row->raw("next_id");
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(first->data(), first->data() + first->size(), id);
      if (ec != std::errc() || end != first->data() + first->size())
        return done(unexpected(fmt::format("next period id: cannot read \"{}\"", *first)));
      // If the first id of April is 501, the export of March takes ids up to 500. A March row with
      // id 503 stays in the table, since removing it would tear a hole in the chain behind 501,
      // which is kept.
      bound = id - 1;
    }
    auto declared = tx.exec(fmt::format(fmt::runtime(kDeclareArchiveCursor), period.cursor_name), period.start_text,
                            period.end_text, bound);
    if (!declared) return done(unexpected(fmt::format("declare cursor: {}", declared.error().text())));
    GzipFile file;
    if (auto created = file.create(period.tmp_path); !created) return done(unexpected(created.error()));
    if (auto w = file.write(kArchiveCsvHeader); !w) return done(unexpected(w.error()));
    ExportResult result;
    std::int64_t batches = 0;
    const auto fetch = fmt::format(fmt::runtime(kFetch), kFetchBatch, period.cursor_name);
    for (;;) {
      auto batch = tx.exec(fetch);
      if (!batch) return done(unexpected(fmt::format("fetch: {}", batch.error().text())));
      // FETCH at the end of the cursor returns no rows. 25000 rows come as 10000, 10000 and 5000,
      // then an empty batch.
      if (batch->empty()) break;
      std::string text;
      for (const db::Row& r : *batch) {
        auto row = ent::SecuritySecurityEventLogRow::decode(r);
        if (!row) return done(unexpected(fmt::format("decode: {}", row.error().text())));
        text += archive_csv_line(*row);
        ++result.records;
        // Rows arrive in id order, so the last assignment is the highest id in the file.
        result.last_id = row->id;
      }
      if (auto w = file.write(text); !w) return done(unexpected(w.error()));
      if (++batches % 10 == 0)
        NLOG_DEBUG(kArchiveLogTarget, "archive batch progress: {} batches, {} records", batches, result.records);
    }
    (void)tx.exec(fmt::format(fmt::runtime(kClose), period.cursor_name));
    // Must precede sha256() and size(): before it the digest text is empty and the last compressed
    // bytes are not counted.
    if (auto f = file.finish(); !f) return done(unexpected(f.error()));
    result.sha256 = file.sha256();
    result.size = file.size();
    return done(std::move(result));
  });
  if (!exported) co_return unexpected(std::string("begin: the export transaction did not start"));
  if (!*exported) co_return unexpected(exported->error());
  const auto& out = **exported;

  if (out.records == 0 || !out.last_id) {
    co_await core::runtime::run_blocking(files, [&] {
      std::error_code ec;
      fs::remove(period.tmp_path, ec);
    });
    NLOG_INFO(kArchiveLogTarget, "no records found for period, skipping");
    co_return false;
  }
  NLOG_INFO(kArchiveLogTarget, "csv export complete: {} records, compressing", out.records);

  // The attributes belong to the file and not to its name, so they survive the rename. The
  // checksum text is sha256: followed by lower-case hex, the same form verify_archive_for_export
  // builds for its comparison. A file system without extended attributes costs only a warning.
  co_await core::runtime::run_blocking(files, [&] {
    const auto checksum = "sha256:" + out.sha256;
    const auto count = std::to_string(out.records);
    if (auto r = platform::set_xattr(period.tmp_path, std::string(kChecksumXattr),
                                     {reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size()});
        !r)
      NLOG_WARN(kArchiveLogTarget, "failed to set checksum xattr: {}", errno_text(r.error()));
    if (auto r = platform::set_xattr(period.tmp_path, std::string(kRecordsCountXattr),
                                     {reinterpret_cast<const std::uint8_t*>(count.data()), count.size()});
        !r)
      NLOG_WARN(kArchiveLogTarget, "failed to set records_count xattr: {}", errno_text(r.error()));
  });

  // The delete: rows up to the last exported id, their acknowledgements and the anchor, and the
  // pending mark of the file, in one transaction that no verification run overlaps.
  bool body_done = false;
  std::int64_t deleted = 0;
  auto purged = co_await pool.tx([&](db::Tx& tx) -> Result<bool, StepError> {
    // The lock comes before the question whether a run is active; asked the other way round, a run
    // that takes the same lock could start between the answer and the delete.
    if (auto lock = tx.exec(kVerificationLock); !lock) return unexpected(StepError::at("advisory xact lock", lock.error()));
    auto running = ent::verification_running(tx);
    if (!running) return unexpected(StepError::at("check running verification", running.error()));
    if (*running) return unexpected(StepError::plain("a chain verification started; the period is archived later"));
    // The limit is last_id and not the bound of the export: a row that arrived during the export
    // with a higher id is not in the file and must stay.
    auto rows = tx.execute(kPurgePeriod, period.start_text, period.end_text, *out.last_id);
    if (!rows) return unexpected(StepError::at("delete", rows.error()));
    if (auto row = rows->first()) deleted = row->get<std::optional<std::int64_t>>("deleted_count").value_or(0);
    // In the same transaction as the delete, so either both take effect or neither: the rows are
    // not gone without a record of where their file is.
    if (auto mark = tx.execute(kSetSetting, kArchivePendingKey, period.final_path); !mark)
      return unexpected(StepError::at("pending mark", mark.error()));
    body_done = true;
    return true;
  });
  if (!purged) {
    // A commit whose answer was lost may still have happened: the pending mark tells.
    bool committed = false;
    // Only a failure reported by the pool after a complete body leaves the outcome of the commit
    // open. final_path contains the random tag, so a mark equal to it comes from this transaction
    // and not from an earlier archive of the same month.
    if (purged.error().from_pool && body_done) {
      auto mark = co_await pool.with_connection(
          [](db::Tx& tx) { return ent::fetch_archive_setting(tx, kArchivePendingKey); });
      committed = mark && *mark && **mark == period.final_path;
    }
    if (!committed) co_return unexpected(purged.error().text);
  }
  if (deleted != out.records)
    NLOG_WARN(kArchiveLogTarget, "archive of period {}: {} rows exported, {} deleted", period.label, out.records, deleted);

  // Only now the file takes its final name; an interruption before this point is finished by the
  // next pass (finish_pending_archive).
  auto renamed = co_await core::runtime::run_blocking(files, [&]() -> Result<void, std::string> {
    std::error_code ec;
    fs::rename(period.tmp_path, period.final_path, ec);
    if (ec) return unexpected(ec.message());
    sync_dir(parent_dir(period.final_path));
    return {};
  });
  if (!renamed) {
    NLOG_ERROR(kArchiveLogTarget, "archive file {} not renamed: {}; the next pass completes it", period.final_path,
               renamed.error());
  } else {
    auto cleared = co_await pool.with_connection(
        [&](db::Tx& tx) { return tx.execute(kDeleteSetting, kArchivePendingKey, period.final_path); });
    if (!cleared) NLOG_WARN(kArchiveLogTarget, "archive pending mark not cleared: {}", cleared.error().text());
  }

  (void)co_await pool.with_connection([](db::Tx& tx) { return tx.exec(kVacuum); });
  NLOG_INFO(kArchiveLogTarget, "archive complete: file={}, records={}, size={} bytes, deleted from db", period.file_name,
            out.records, out.size);
  SecurityEvent completed;
  completed.event_type = SecurityEventType::SystemArchiveCompleted;
  completed.details = nlohmann::json{{"records", out.records}, {"file", period.file_name}, {"file_size", out.size}};
  emit_security_event(std::move(completed));
  // Makes the caller measure the table again and, if it is still too large, look for the next
  // month.
  co_return true;
}

}  // namespace ndd::security_log

// --- The archive files, as the client methods see them -------------------------------------------

namespace ndd::security_log {

namespace {

// Two digits a byte, high half first, in the form GzipFile::finish writes, so that both checksums
// can be compared as text.
std::string hex_lower(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0f];
  }
  return out;
}

// The attribute of an open file; none when absent or unreadable.
std::optional<std::string> fd_xattr(int fd, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A call with size 0 only asks for the length. The value can grow before the second call,
    // which then fails with ERANGE and starts over, with three attempts at most.
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew meanwhile
      return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(got));
    return config::utf8_lossy(value);
  }
  return std::nullopt;
}

// Closes the descriptor on each early return of verify_archive_for_export; the negative number of
// a failed open is skipped.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool entry_exists(int dir_fd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::optional<std::string> get_xattr(const std::string& path, const std::string& name) {
  auto value = platform::get_xattr(path, name);
  if (!value || !*value) return std::nullopt;
  return config::utf8_lossy(std::string_view(reinterpret_cast<const char*>((*value)->data()), (*value)->size()));
}

std::optional<std::int64_t> parse_records_count(std::string_view text) { return parse_archive_target_size(text); }

Result<std::vector<ArchiveListEntry>, std::string> list_archive_dir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unexpected(ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(config::utf8_lossy(it->path().filename().string()));
    if (ec) break;
  }
  std::vector<ArchiveListEntry> out;
  const auto lstat_of = [&](const std::string& name) -> std::optional<struct stat> {
    struct stat st{};
    if (::lstat(join_archive_path(dir, name).c_str(), &st) != 0) return std::nullopt;
    return st;
  };
  // First the finished files, then the temporary ones under their final name. completed is set
  // only in this first loop. A file that vanishes between the listing and lstat is still listed,
  // with its default size.
  for (const auto& name : names) {
    if (!name.starts_with(kArchiveFilePrefix) || !name.ends_with(kArchiveFileSuffix)) continue;
    ArchiveListEntry e;
    e.filename = name;
    e.completed = true;
    if (auto st = lstat_of(name)) {
      e.size = static_cast<std::uint64_t>(st->st_size);
      e.archived_at = std::max<std::int64_t>(0, static_cast<std::int64_t>(st->st_mtim.tv_sec));
    }
    const auto path = join_archive_path(dir, name);
    e.sha256 = get_xattr(path, std::string(kChecksumXattr));
    if (auto count = get_xattr(path, std::string(kRecordsCountXattr))) e.records = parse_records_count(*count);
    out.push_back(std::move(e));
  }
  for (const auto& name : names) {
    if (!name.starts_with(kArchiveFilePrefix) || !(name.ends_with(".csv.tmp") || name.ends_with(".csv.gz.tmp")))
      continue;
    ArchiveListEntry e;
    // .csv.tmp has 8 characters and gives way to .csv.gz; from .csv.gz.tmp only the 4 of .tmp are
    // cut. So x.csv.tmp and x.csv.gz.tmp both become x.csv.gz.
    e.filename = name.ends_with(".csv.tmp") ? name.substr(0, name.size() - 8) + ".csv.gz"
                                            : name.substr(0, name.size() - 4);
    if (auto st = lstat_of(name)) e.size = static_cast<std::uint64_t>(st->st_size);
    out.push_back(std::move(e));
  }
  // Of a finished archive and its temporary file (same name) the finished one comes first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.filename != b.filename) return a.filename > b.filename;
    return a.completed && !b.completed;
  });
  return out;
}

bool is_archive_file_name(std::string_view filename) {
  // The <= demands at least one character between prefix and suffix, and keeps the two from
  // matching overlapping parts of a short name.
  if (filename.size() <= kArchiveFilePrefix.size() + kArchiveFileSuffix.size()) return false;
  if (!filename.starts_with(kArchiveFilePrefix) || !filename.ends_with(kArchiveFileSuffix)) return false;
  return filename.find('/') == std::string_view::npos && filename.find('\0') == std::string_view::npos &&
         filename.find("..") == std::string_view::npos;
}

// Opens the file once and takes type, checksum attribute and content from that descriptor, so they
// belong to the same file even if the name is replaced meanwhile. The cheap checks come first and
// the hash last. The call reads the entire file and blocks for as long as that takes.
Result<VerifiedArchive, error::SecurityLogError> verify_archive_for_export(const std::string& dir,
                                                                           const std::string& filename) {
  using E = error::SecurityLogError;
  if (!is_archive_file_name(filename)) return unexpected(E::ArchiveNotFound());
  // openat and entry_exists work relative to this descriptor, so both look into the same directory
  // even if its path is renamed.
  FdCloser dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd < 0) return unexpected(E::ArchiveNotFound());
  // O_NONBLOCK: a FIFO planted under the name must not hold the thread; it is refused below.
  FdCloser fd{::openat(dir_fd.fd, filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (fd.fd < 0) {
    const int e = errno;
    // ELOOP comes from O_NOFOLLOW on a symbolic link, ENXIO from opening a socket; like a missing
    // name they count as not found.
    if (e == ENOENT || e == ELOOP || e == ENOTDIR || e == ENXIO) return unexpected(E::ArchiveNotFound());
    return unexpected(E::DbError(errno_text(e)));
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return unexpected(E::DbError(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return unexpected(E::ArchiveNotFound());

  // A temporary file of the same name means that the archive is not complete yet, whether it ends
  // in .csv.tmp or .csv.gz.tmp.
  const std::string base = filename.substr(0, filename.size() - kArchiveFileSuffix.size());
  if (entry_exists(dir_fd.fd, base + ".csv.tmp") || entry_exists(dir_fd.fd, base + ".csv.gz.tmp"))
    return unexpected(E::ArchiveNotReady());

  const auto recorded = fd_xattr(fd.fd, std::string(kChecksumXattr));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) std::abort();
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    // Reads 64 KiB at a time, so memory use does not depend on the file size. A short read is
    // normal; only 0 marks the end.
    const ssize_t got = ::read(fd.fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(E::DbError(errno_text(errno)));
    }
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  VerifiedArchive out;
  out.checksum = "sha256:" + hex_lower(digest, len);
  if (recorded && *recorded != out.checksum) return unexpected(E::ArchiveIntegrityViolation());
  out.path = join_archive_path(dir, filename);
  struct stat after{};
  out.size = ::fstat(fd.fd, &after) == 0 ? static_cast<std::uint64_t>(after.st_size) : 0;
  return out;
}

}  // namespace ndd::security_log
