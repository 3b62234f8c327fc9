// A bounded first-in first-out queue between any number of producers on any thread and one
// consumer task: a push never waits (a full queue refuses it), the consumer awaits the next item.
// The lock is held only for the few statements that change the queue, never across a co_await.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ndd::security_log::detail {

template <class T>
class BoundedQueue {
 public:
  enum class Push { Queued, Full, Closed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Push push(T item) {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Push::Closed;
      if (items_.size() >= capacity_) return Push::Full;
      items_.push_back(std::move(item));
      wake = waiter_;
    }
    // The consumer's timer is only touched on its own executor; the cancel runs there after the
    // consumer has started waiting, so a wake-up is never lost.
    if (wake) boost::asio::post(wake->get_executor(), [wake] { wake->cancel(); });
    return Push::Queued;
  }

  // No push is taken from now on; the consumer still receives what is queued, then the end.
  void close() {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = waiter_;
    }
    if (wake) boost::asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  }

  // The next item; none once the queue is closed and empty. The consumer's cancellation ends the
  // wait with operation_aborted.
  boost::asio::awaitable<std::optional<T>> pop() {
    std::shared_ptr<boost::asio::steady_timer> timer;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        waiter_.reset();
        if (!items_.empty()) {
          std::optional<T> out(std::move(items_.front()));
          items_.pop_front();
          co_return out;
        }
        if (closed_) co_return std::nullopt;
      }
      if (!timer) timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
      timer->expires_at(boost::asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mu_);
        if (!items_.empty() || closed_) continue;
        waiter_ = timer;
      }
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        std::lock_guard lock(mu_);
        waiter_.reset();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

}  // namespace ndd::security_log::detail
