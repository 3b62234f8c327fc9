// A bounded pool of threads for work that blocks (database drivers, file systems, C libraries),
// so that event-loop threads never wait on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace ndd::core::runtime {

class BlockingPool {
 public:
  // Starts `threads` worker threads (at least one).
  explicit BlockingPool(std::size_t threads);
  // Waits for the queued and running jobs, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const noexcept { return threads_; }

  // Queues a job; it runs on one of the pool's threads. A job must not throw.
  void post(std::move_only_function<void()> job);

  // Whether the calling thread is one of this pool's threads.
  bool running_in_this_thread() const noexcept;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::size_t threads_;
  std::unique_ptr<Impl> impl_;
};

// A pool shared by its users, so that the last user decides when its threads end.
std::shared_ptr<BlockingPool> make_blocking_pool(std::size_t threads);

}  // namespace ndd::core::runtime
