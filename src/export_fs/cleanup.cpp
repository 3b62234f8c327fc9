#include "export_fs/cleanup.hpp"

#include <filesystem>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/run_blocking.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::export_fs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nivaro_observability::Level;

namespace {
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::export_fs::cleanup";
}  // namespace

std::size_t remove_expired_exports(const ExportFs& exports, std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  for (const auto& dir : exports.dirs()) {
    if (dir.ttl_secs == 0) continue;
    std::error_code ec;
    fs::directory_iterator it(dir.path, ec);
    if (ec) {
      NLOG_WITH(Level::Warn, kTarget, ({{"dir", dir.path}, {"error", ec.message()}}), "Cannot list export directory");
      continue;
    }
    const auto ttl = std::chrono::seconds(dir.ttl_secs);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      // Only plain files: a symbolic link or a sub-directory is never followed or removed.
      std::error_code fe;
      if (entry.is_symlink(fe) || !entry.is_regular_file(fe)) continue;
      auto mtime = entry.last_write_time(fe);
      if (fe) continue;
      auto modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          fs::file_time_type::clock::to_sys(mtime));
      if (now - modified <= ttl) continue;
      if (fs::remove(entry.path(), fe)) {
        ++removed;
        NLOG_WITH(Level::Debug, kTarget, ({{"file", entry.path().string()}}), "Expired export file removed");
      } else if (fe) {
        NLOG_WITH(Level::Warn, kTarget, ({{"file", entry.path().string()}, {"error", fe.message()}}),
                  "Cannot remove expired export file");
      }
    }
    if (ec) {
      NLOG_WITH(Level::Warn, kTarget, ({{"dir", dir.path}, {"error", ec.message()}}), "Export directory scan stopped");
    }
  }
  return removed;
}

bool spawn_export_cleanup(ExportFs exports, core::runtime::TaskGroup& tasks,
                          std::shared_ptr<core::runtime::BlockingPool> blocking,
                          std::chrono::steady_clock::duration interval) {
  auto task = [](ExportFs exports, std::shared_ptr<core::runtime::BlockingPool> blocking,
                 std::chrono::steady_clock::duration interval) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      try {
        co_await core::runtime::run_blocking(
            *blocking, [&] { return remove_expired_exports(exports, std::chrono::system_clock::now()); });
      } catch (const std::exception& e) {
        NLOG_WITH(Level::Warn, kTarget, ({{"error", std::string(e.what())}}), "Export clean-up pass failed");
      }
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  return tasks.spawn("export clean-up", task(std::move(exports), std::move(blocking), interval));
}

}  // namespace ndd::export_fs
