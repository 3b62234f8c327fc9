// The export area: the directories where exported files are written, each with the time-to-live
// of its files, as validated or created at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "export_fs/io_error.hpp"

namespace ndd::export_fs {

// Marks a directory as an export directory; holds its TTL in seconds as decimal text.
inline constexpr std::string_view kTtlXattr = "user.x.dir-feature.ttl";

struct ExportDir {
  std::string path;
  std::uint64_t ttl_secs = 0;  // 0: files are never expired by the clean-up
};

inline constexpr std::string_view kDefaultExportRoot = "/var/db/nivaro";

// The directories the service prepares at start-up, in order, below `root` (the service uses
// kDefaultExportRoot; tests and relocated installations pass their own).
std::vector<ExportDir> service_export_dirs(std::string_view root = kDefaultExportRoot);

// Attributes of a written export file.
inline constexpr std::string_view kChecksumXattr = "user.x.file-feature.checksum";
inline constexpr std::string_view kAutoDeleteXattr = "user.x.file-feature.auto_delete";
inline constexpr std::string_view kExpiredTsXattr = "user.x.file-feature.expired_ts";

// One written export file.
struct ExportedFile {
  std::string path;      // the directory joined with "<base>.<extension>"
  std::string checksum;  // "sha256:" + 64 lower-case hex digits of the content
  std::uint64_t size = 0;
};

// A shared, immutable list of registered directories; copies share it. A default-made value is
// the area before start-up prepared it: it has no directories and is not initialized.
class ExportFs {
 public:
  ExportFs();
  explicit ExportFs(std::vector<ExportDir> dirs);

  bool initialized() const noexcept { return dirs_ != nullptr; }
  const std::vector<ExportDir>& dirs() const noexcept;

  // The first registered directory whose last path component is `name`; NotFound "Directory
  // '<name>' is not registered" otherwise.
  Result<const ExportDir*, IoError> find_dir(std::string_view name) const;

  // Writes "<base>.<extension>" into the directory `dir_name`, on `pool`: the content goes to a new
  // file "<base>.<extension>.tmp" (created exclusively, never through a link, mode 0600, flushed to
  // disk), which gets the checksum, auto-delete and (when given) expiry attributes and is then
  // renamed into place. A base or extension that could leave the directory (empty, a "/", a NUL, a
  // leading dot) is refused before anything is written. On failure the temporary file is removed;
  // the error names the failed step: "{} failed for '{}': {}".
  boost::asio::awaitable<Result<ExportedFile, IoError>> write_export(core::runtime::BlockingPool& pool,
                                                                     std::string dir_name, std::string base_name,
                                                                     std::string extension, std::string content,
                                                                     std::optional<std::int64_t> expired_ts,
                                                                     bool auto_delete) const;

  // Per entry, one after the other: a missing directory is created and marked with the entry's
  // TTL; an existing one is registered only when it carries a valid TTL attribute. The first I/O
  // error ends the call and nothing is registered.
  static boost::asio::awaitable<Result<ExportFs, IoError>> prepare_dirs(core::runtime::BlockingPool& pool,
                                                                        std::vector<ExportDir> dirs);

 private:
  std::shared_ptr<const std::vector<ExportDir>> dirs_;
};

// "sha256:" + the lower-case hex SHA-256 digest of the bytes.
std::string sha256_checksum(std::string_view bytes);

// The attribute's number: an unsigned 64-bit decimal, one optional leading '+', nothing else.
std::optional<std::uint64_t> parse_ttl(std::string_view text);

// UTF-8 text of the bytes, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::vector<std::uint8_t>& bytes);

}  // namespace ndd::export_fs
