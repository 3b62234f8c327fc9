// Host statistics that read nothing: each figure is what the test set, the CPU counters come from
// a queue of readings (none once it is empty), and a reading can be made to throw, as a broken
// collector would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/host_stats.hpp"

namespace nivaro_test {

class FakeHostStats final : public ndd::platform::HostStats {
 public:
  using Ticks = std::vector<std::uint64_t>;

  // The next cpu_ticks() readings, in order; std::nullopt is a failed reading.
  void queue_ticks(std::optional<Ticks> ticks) {
    std::lock_guard lock(mutex_);
    ticks_.push_back(std::move(ticks));
  }
  void set_frequency(std::int64_t mhz) {
    std::lock_guard lock(mutex_);
    frequency_ = mhz;
  }
  void set_memory(ndd::platform::MemoryFigures m) {
    std::lock_guard lock(mutex_);
    memory_ = m;
  }
  void set_filesystems(std::vector<ndd::platform::FilesystemInfo> fs) {
    std::lock_guard lock(mutex_);
    filesystems_ = std::move(fs);
  }
  // The file system reading throws from now on (or reads again).
  void break_filesystems(bool broken = true) {
    std::lock_guard lock(mutex_);
    broken_filesystems_ = broken;
  }

  // Waits until cpu_ticks() was called `count` times in all (bounded, for a broken test only).
  bool wait_tick_reads(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, bound, [&] { return tick_reads_ >= count; });
  }

  std::optional<Ticks> cpu_ticks() override {
    std::lock_guard lock(mutex_);
    ++tick_reads_;
    read_.notify_all();
    if (ticks_.empty()) return std::nullopt;
    auto next = std::move(ticks_.front());
    ticks_.pop_front();
    return next;
  }
  std::int64_t cpu_frequency_mhz() override {
    std::lock_guard lock(mutex_);
    return frequency_;
  }
  ndd::platform::MemoryFigures memory() override {
    std::lock_guard lock(mutex_);
    return memory_;
  }
  std::vector<ndd::platform::FilesystemInfo> filesystems() override {
    std::lock_guard lock(mutex_);
    if (broken_filesystems_) throw std::runtime_error("file systems unreadable");
    return filesystems_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  std::size_t tick_reads_ = 0;
  std::deque<std::optional<Ticks>> ticks_;
  std::int64_t frequency_ = 0;
  ndd::platform::MemoryFigures memory_;
  std::vector<ndd::platform::FilesystemInfo> filesystems_;
  bool broken_filesystems_ = false;
};

}  // namespace nivaro_test
