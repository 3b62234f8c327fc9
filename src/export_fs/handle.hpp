// The export area: the directories where exported files are written, each with the time-to-live
// of its files, as validated or created at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

// A shared, immutable list of registered directories; copies share it.
class ExportFs {
 public:
  ExportFs();
  explicit ExportFs(std::vector<ExportDir> dirs);

  const std::vector<ExportDir>& dirs() const noexcept { return *dirs_; }

  // Per entry, one after the other: a missing directory is created and marked with the entry's
  // TTL; an existing one is registered only when it carries a valid TTL attribute. The first I/O
  // error ends the call and nothing is registered.
  static boost::asio::awaitable<Result<ExportFs, IoError>> prepare_dirs(core::runtime::BlockingPool& pool,
                                                                        std::vector<ExportDir> dirs);

 private:
  std::shared_ptr<const std::vector<ExportDir>> dirs_;
};

// The attribute's number: an unsigned 64-bit decimal, one optional leading '+', nothing else.
std::optional<std::uint64_t> parse_ttl(std::string_view text);

// UTF-8 text of the bytes, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::vector<std::uint8_t>& bytes);

}  // namespace ndd::export_fs
