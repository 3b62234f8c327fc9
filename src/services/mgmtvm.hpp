// The management VM's own health for the status map: its CPU load, kept fresh by a sampler that
// reads the CPU counters every 2 seconds, and one snapshot of CPU, memory and file systems taken
// on demand. The figures come from the host's statistics (platform/host_stats.hpp); nothing is
// written anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/host_stats.hpp"

namespace ndd::core::runtime {
class BlockingPool;
class TaskGroup;
}  // namespace ndd::core::runtime

namespace ndd::services {

struct CpuStats {
  double usage_pct = 0.0;  // the sampler's latest busy percentage (0.0 before its second sample)
  std::int64_t frequency_mhz = 0;

  friend bool operator==(const CpuStats&, const CpuStats&) = default;
};

struct MemoryStats {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;  // total - used, never below 0
  double usage_pct = 0.0;

  friend bool operator==(const MemoryStats&, const MemoryStats&) = default;
};

struct MgmtvmStats {
  std::vector<platform::FilesystemInfo> filesystems;
  CpuStats cpu;
  MemoryStats memory;

  friend bool operator==(const MgmtvmStats&, const MgmtvmStats&) = default;
};

// {"cpu": {...}, "filesystems": [...], "memory": {...}}, every object's members sorted by name.
nlohmann::json to_json(const MgmtvmStats& stats);

MemoryStats memory_stats(const platform::MemoryFigures& figures) noexcept;

// The busy share of the CPU between two readings of the counters (idle at index 4), in percent;
// 0.0 when the counters did not advance.
double cpu_busy_pct(const std::vector<std::uint64_t>& previous, const std::vector<std::uint64_t>& next) noexcept;

class MgmtvmStatistics {
 public:
  static constexpr std::chrono::seconds kSampleInterval{2};

  explicit MgmtvmStatistics(std::shared_ptr<platform::HostStats> host) : host_(std::move(host)) {}

  // Starts the CPU sampler of `stats` in `tasks`, which keeps it alive: a reading at once, then
  // every kSampleInterval (missed ticks are made up), each on `blocking`. False when the group
  // takes no more tasks.
  static bool spawn_sampler(std::shared_ptr<MgmtvmStatistics> stats, core::runtime::TaskGroup& tasks,
                            std::shared_ptr<core::runtime::BlockingPool> blocking);
  // One tick of the sampler: reads the counters and, from the second good reading on, stores the
  // busy percentage since the previous one. A failed reading keeps the previous one. Blocks; only
  // the sampler (or a test standing in for it) calls it.
  void sample();
  double cpu_usage_pct() const noexcept { return cpu_usage_pct_.load(std::memory_order_relaxed); }

  // One snapshot, its three readings (file systems, CPU, memory) run side by side on `blocking`.
  // Never fails: a reading that throws is logged and left at its empty value.
  boost::asio::awaitable<MgmtvmStats> collect(core::runtime::BlockingPool& blocking) const;

 private:
  std::shared_ptr<platform::HostStats> host_;
  std::atomic<double> cpu_usage_pct_{0.0};
  std::optional<std::vector<std::uint64_t>> previous_;  // the sampler's own
};

}  // namespace ndd::services
