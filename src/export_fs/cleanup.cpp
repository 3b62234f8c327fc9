/*
 * Deletes outdated files from the registered export directories, pass after pass.
 * spawn_export_cleanup starts a coroutine that sends remove_expired_exports to the blocking pool,
 * sleeps and repeats. A pass hands the directories one by one to clean_directory, which lists the
 * entries, picks one rule for each and unlinks what is too old. Failed listings and failed
 * removals are logged and the pass goes on.
 */
#include "export_fs/cleanup.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/run_blocking.hpp"
#include "export_fs/ops.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::export_fs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nivaro_observability::Level;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::export_fs";
constexpr std::string_view kTempSuffix = ".tmp";

// A time before 1970 gives 0, since a negative count cast to unsigned would become a huge number.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The entry's own status (a link is not followed); none when it cannot be read.
std::optional<struct stat> own_status(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::uint64_t mtime_secs(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A modification time in the future counts as age 0: with now 100 and mtime 160, the unsigned
// subtraction would wrap and make a new file look ancient.
std::uint64_t age_of(std::uint64_t now, std::uint64_t mtime) { return mtime > now ? 0 : now - mtime; }

// Removes the file; true when it is gone.
bool remove_logged(const std::string& path, std::string_view failure_message) {
  // A file that vanished after the listing also fails to unlink, so it is logged and not counted.
  auto removed = remove_file_blocking(path);
  if (removed) return true;
  NLOG_WITH(Level::Warn, kLogTarget, ({{"error", removed.error().text}}), "{}", failure_message);
  return false;
}

std::size_t clean_directory(const ExportDir& dir, std::chrono::system_clock::time_point now_point) {
  // The whole listing first; the decisions are made on what it held.
  std::vector<std::pair<std::string, std::string>> entries;  // full path, name
  {
    std::error_code ec;
    fs::directory_iterator it(dir.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.emplace_back(it->path().string(), utf8_lossy([&] {
                             const auto name = it->path().filename().string();
                             return std::vector<std::uint8_t>(name.begin(), name.end());
                           }()));
    // An error while advancing ends the loop too, so a listing that breaks off halfway leads to no
    // removals at all.
    if (ec) {
      NLOG_WITH(Level::Warn, kLogTarget, ({{"dir", dir.path}, {"error", ec.message()}}),
                "Cleanup: failed to read directory");
      return 0;
    }
  }
  const std::uint64_t now = unix_secs(now_point);
  std::uint64_t scanned = 0, removed = 0;
  for (const auto& [path, name] : entries) {
    ++scanned;
    // This test comes before the check for regular files and its branch ends with continue, so
    // neither the TTL nor the expiry attribute applies to a .tmp name.
    if (name.size() >= kTempSuffix.size() && name.ends_with(kTempSuffix)) {
      const auto st = own_status(path);
      if (!st) continue;
      const std::uint64_t mtime = mtime_secs(*st);
      // An age of exactly 86400 seconds is still fresh; 86401 is stale and is logged as 24 hours.
      if (age_of(now, mtime) > kStaleTempAgeSecs) {
        NLOG_WITH(Level::Info, kLogTarget, ({{"path", path}, {"age_hours", age_of(now, mtime) / 3600}}),
                  "Cleanup: removing stale .tmp");
        if (remove_logged(path, "Cleanup: failed to remove .tmp file")) ++removed;
      } else {
        NLOG_WITH(Level::Debug, kLogTarget, ({{"path", path}}), "Cleanup: skipping fresh .tmp");
      }
      continue;
    }
    const auto st = own_status(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (dir.ttl_secs > 0) {
      const std::uint64_t mtime = mtime_secs(*st);
      // With a TTL of 10800, a file aged 10800 seconds stays and one aged 10801 goes. The expiry
      // attribute is not read in such a directory.
      if (age_of(now, mtime) <= dir.ttl_secs) continue;
      NLOG_WITH(Level::Info, kLogTarget, ({{"path", path}, {"ttl", dir.ttl_secs}, {"mtime", mtime}}),
                "Cleanup: TTL expired");
      if (remove_logged(path, "Cleanup: failed to remove expired file")) ++removed;
      continue;
    }
    auto attr = get_xattr_blocking(path, std::string(kExpiredTsXattr));
    // A failed read and a missing attribute both keep the file.
    if (!attr || !*attr) continue;
    const auto expired_ts = parse_ttl(utf8_lossy(**attr));
    // An expiry equal to now has not passed yet: at now 1000, 999 is removed and 1000 stays.
    if (!expired_ts || *expired_ts >= now) continue;
    NLOG_WITH(Level::Info, kLogTarget, ({{"path", path}, {"expired_ts", *expired_ts}}), "Cleanup: expired_ts passed");
    if (remove_logged(path, "Cleanup: failed to remove expired file")) ++removed;
  }
  NLOG_WITH(Level::Debug, kLogTarget, ({{"dir", dir.path}, {"scanned", scanned}, {"removed", removed}}),
            "Cleanup tick complete");
  return removed;
}

}  // namespace

std::size_t remove_expired_exports(const ExportFs& exports, std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  for (const auto& dir : exports.dirs()) removed += clean_directory(dir, now);
  return removed;
}

bool spawn_export_cleanup(ExportFs exports, core::runtime::TaskGroup& tasks,
                          std::shared_ptr<core::runtime::BlockingPool> blocking,
                          std::chrono::steady_clock::duration interval) {
  // The lambda captures nothing and takes its state as parameters: the coroutine frame keeps
  // parameters alive, while the closure itself is gone once this function returns.
  auto task = [](ExportFs exports, std::shared_ptr<core::runtime::BlockingPool> blocking,
                 std::chrono::steady_clock::duration interval) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      try {
        co_await core::runtime::run_blocking(
            *blocking, [&] { return remove_expired_exports(exports, std::chrono::system_clock::now()); });
      } catch (const std::exception& e) {
        NLOG_WITH(Level::Warn, kLogTarget, ({{"error", std::string(e.what())}}), "Cleanup: pass failed");
      }
      // The interval counts from the end of a pass, so a slow pass delays the next one and never
      // overlaps it. The wait stands outside the try block, so a cancelled timer throws out of the
      // loop and ends the task.
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  return tasks.spawn("export clean-up", task(std::move(exports), std::move(blocking), interval));
}

}  // namespace ndd::export_fs
