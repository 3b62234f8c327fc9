/*
 * Samples CPU, memory and file system figures about once a minute and keeps the newest set for
 * readers. A spawned coroutine hands the blocking reads to a pool thread, then replaces the shared
 * sample under a mutex; readers get a copy under the same mutex. The CPU share is a difference
 * between two counter readings, so the coroutine carries the previous reading from round to round.
 */
#include "core/stats/mgmtvm.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/run_blocking.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::core::stats {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::core::stats::mgmtvm";
constexpr auto kInterval = std::chrono::seconds(60);
// The file systems the management VM's operators care about.
constexpr const char* kMounts[] = {"/", "/var"};

std::mutex g_mu;
MgmtVmStats g_latest;

}  // namespace

Result<CpuTimes, std::string> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return unexpected(std::string("/proc/stat has no cpu line"));
  // The first eight counters end with steal; the guest columns after them are left out because
  // Linux already counts guest time in user and nice.
  std::uint64_t v[8] = {};
  for (auto& x : v)
    if (!(in >> x)) return unexpected(std::string("/proc/stat cpu line is short"));
  CpuTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];  // idle, iowait
  return t;
}

Result<MemoryStats, std::string> read_memory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return unexpected(std::string("cannot open /proc/meminfo"));
  MemoryStats m;
  std::string key, unit;
  std::uint64_t kib = 0;
  bool have_total = false, have_avail = false;
  while (in >> key >> kib) {
    // Drops the rest of the line, unit included, so the next read starts at a key.
    std::getline(in, unit);
    if (key == "MemTotal:") m.total_bytes = kib * 1024, have_total = true;
    if (key == "MemAvailable:") m.available_bytes = kib * 1024, have_avail = true;
  }
  if (!have_total || !have_avail) return unexpected(std::string("/proc/meminfo lacks MemTotal or MemAvailable"));
  return m;
}

Result<std::vector<FilesystemStats>, std::string> read_filesystems() {
  std::vector<FilesystemStats> out;
  for (const char* mount : kMounts) {
    struct statvfs sv {};
    if (::statvfs(mount, &sv) != 0) return unexpected(fmt::format("statvfs {}: {}", mount, std::strerror(errno)));
    // Block counts are in f_frsize units, widened to 64 bits before the multiplication. f_bavail
    // leaves out blocks reserved for root.
    out.push_back({mount, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize,
                   static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize});
  }
  return out;
}

MgmtVmStats latest_mgmtvm_stats() {
  std::lock_guard lock(g_mu);
  return g_latest;
}

namespace {

// One sample; the CPU share needs the previous reading. Reads /proc and the file systems, so it
// runs on a blocking thread.
MgmtVmStats take_sample(std::optional<CpuTimes>& previous) {
  MgmtVmStats sample;
  if (auto cpu = read_cpu_times()) {
    // The counters accumulate, so the share comes from their growth: from busy 200 of 1000 to busy
    // 300 of 1400 is 100 of 400, or 25%. An unchanged total would divide by zero and gives no
    // value.
    if (previous && cpu->total > previous->total)
      sample.cpu_percent = 100.0 * static_cast<double>(cpu->busy - previous->busy) /
                           static_cast<double>(cpu->total - previous->total);
    previous = *cpu;
  } else {
    // The previous reading stays as it was, so the next good one covers the longer span.
    NLOG_WARN(kTarget, "mgmtvm: failed to collect cpu stats: {}", cpu.error());
  }
  if (auto mem = read_memory()) sample.memory = *mem;
  else NLOG_WARN(kTarget, "mgmtvm: failed to collect memory stats: {}", mem.error());
  if (auto fs = read_filesystems()) sample.filesystems = std::move(*fs);
  else NLOG_WARN(kTarget, "mgmtvm: failed to collect filesystem stats: {}", fs.error());
  return sample;
}

boost::asio::awaitable<void> collect_loop(std::shared_ptr<runtime::BlockingPool> blocking) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<CpuTimes> previous;
  for (;;) {
    MgmtVmStats sample = co_await runtime::run_blocking(*blocking, [&] { return take_sample(previous); });
    {
      // The lock covers just the replacement and is released before the coroutine suspends on the
      // timer.
      std::lock_guard lock(g_mu);
      g_latest = std::move(sample);
    }
    timer.expires_after(kInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

bool spawn_mgmtvm_stats(runtime::TaskGroup& tasks, std::shared_ptr<runtime::BlockingPool> blocking) {
  return tasks.spawn("management VM statistics", collect_loop(std::move(blocking)));
}

}  // namespace ndd::core::stats
