// Statistics of the management VM the dispatcher runs on: CPU, memory and file systems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"

namespace ndd::core::stats {

struct CpuTimes {
  std::uint64_t busy = 0;   // jiffies spent outside idle and iowait
  std::uint64_t total = 0;  // all jiffies
};

struct MemoryStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct FilesystemStats {
  std::string mount;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

struct MgmtVmStats {
  std::optional<double> cpu_percent;  // over the last interval; none before the second sample
  std::optional<MemoryStats> memory;
  std::vector<FilesystemStats> filesystems;
};

Result<CpuTimes, std::string> read_cpu_times();
Result<MemoryStats, std::string> read_memory();
Result<std::vector<FilesystemStats>, std::string> read_filesystems();

// The latest sample, taken by the statistics task.
MgmtVmStats latest_mgmtvm_stats();

// Starts the periodic collection in `tasks`, reading /proc and the file systems on `blocking`;
// failures are logged. False when the group no longer takes tasks.
bool spawn_mgmtvm_stats(core::runtime::TaskGroup& tasks, std::shared_ptr<core::runtime::BlockingPool> blocking);

}  // namespace ndd::core::stats
