// A bounded first-in first-out queue between any number of producers on any thread and one
// consumer task: a push never waits (a full queue refuses it), the consumer awaits the next item.
// Built on an Asio concurrent channel, which holds the items and wakes the consumer on its own
// executor; the queue adds the bound, the refusals and the end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ndd::security_log::detail {

// Where the queues' channels keep their service: a context that is never run nor destroyed, since
// a queue may outlive the event loop of its consumer, which a channel must not do.
boost::asio::io_context& queue_context();

template <class T>
class BoundedQueue {
 public:
  enum class Push { Queued, Full, Closed };

  // One slot more than the bound holds the end: closing never waits for room.
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : std::min(capacity, std::numeric_limits<std::size_t>::max() - 1)),
        channel_(queue_context(), capacity_ + 1) {}

  Push push(T item) {
    // Under the lock a push is wholly before or wholly after close(): no item follows the end.
    std::lock_guard lock(mu_);
    if (closed_) return Push::Closed;
    if (size_.load() >= capacity_) return Push::Full;
    ++size_;  // before the send: the consumer counts the item down only once it has it
    channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(item)));
    return Push::Queued;
  }

  // No push is taken from now on; the consumer still receives what is queued, then the end.
  // (Closing the channel itself would drop what it holds.)
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    channel_.try_send(boost::system::error_code{}, std::optional<T>());
  }

  // The next item; none once the queue is closed and empty. The consumer's cancellation ends the
  // wait with operation_aborted.
  boost::asio::awaitable<std::optional<T>> pop() {
    if (ended_.load()) co_return std::nullopt;
    auto [ec, item] = co_await receive();
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!item) {
      ended_.store(true);
      co_return std::nullopt;
    }
    --size_;
    co_return std::move(item);
  }

  std::size_t size() const { return size_.load(); }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<boost::asio::io_context::executor_type,
                                                                void(boost::system::error_code, std::optional<T>)>;

  // The channel's own cancellation of a wait leaves a buffered channel refusing every later send
  // (Boost 1.81); the wait is cancelled by resetting the channel instead, which is empty then.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::optional<T>>> receive() {
    struct Clear {
      boost::asio::cancellation_slot slot;
      ~Clear() {
        if (slot.is_connected()) slot.clear();
      }
    } cancel{(co_await boost::asio::this_coro::cancellation_state).slot()};
    if (cancel.slot.is_connected())
      cancel.slot.assign([this](boost::asio::cancellation_type) {
        std::lock_guard lock(mu_);
        if (!channel_.ready()) channel_.reset();
      });
    co_return co_await channel_.async_receive(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  }

  const std::size_t capacity_;
  Channel channel_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> ended_{false};  // the consumer has had the end
};

}  // namespace ndd::security_log::detail
