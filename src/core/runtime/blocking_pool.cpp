#include "core/runtime/blocking_pool.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ndd::core::runtime {

struct BlockingPool::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), impl_(std::make_unique<Impl>(threads_)) {}

BlockingPool::~BlockingPool() {
  if (running_in_this_thread()) {
    // A thread cannot join itself: the last owner let go from inside a job. Stop the pool and
    // leave its threads to end on their own.
    impl_->pool.stop();
    (void)impl_.release();
    return;
  }
  impl_->pool.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  boost::asio::post(impl_->pool, std::move(job));
}

bool BlockingPool::running_in_this_thread() const noexcept {
  return impl_->pool.get_executor().running_in_this_thread();
}

std::shared_ptr<BlockingPool> make_blocking_pool(std::size_t threads) {
  return std::make_shared<BlockingPool>(threads);
}

}  // namespace ndd::core::runtime
