// An unbounded first-in first-out queue: any thread pushes, one coroutine pops. Built on an Asio
// concurrent channel, which holds the items and resumes the receiver on its own executor; the
// queue adds the end after the queued items and the receiver that went away.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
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

namespace nivaro_rabbitmq::detail {

namespace asio = boost::asio;

// Where the queues' channels keep their service: a context that is never run nor destroyed, since
// a queue (held by its connection's owner thread) may outlive the event loop of its receiver,
// which a channel must not do.
asio::io_context& queue_context();

template <class T>
class AsyncQueue {
 public:
  AsyncQueue() : channel_(queue_context(), std::numeric_limits<std::size_t>::max()) {}

  // False when the item was discarded: the queue is closed or its receiver is gone.
  bool push(T v) {
    // Under the lock a push is wholly before or wholly after close(): no item follows the end.
    std::lock_guard lk(mu_);
    if (closed_ || receiver_gone_) return false;
    ++pending_;  // before the send: the receiver counts the item down only once it has it
    channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(v)));
    return true;
  }

  // No more items will come; the receiver sees the end after the queued ones. (Closing the
  // channel itself would drop what it holds.)
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    channel_.try_send(boost::system::error_code{}, std::optional<T>());
  }

  void drop_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    while (try_pop()) {
    }
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    if (ended_.load()) return out;
    channel_.try_receive([&](boost::system::error_code, std::optional<T> v) { out = taken(std::move(v)); });
    return out;
  }

  bool finished() {
    std::lock_guard lk(mu_);
    return closed_ && pending_.load() == 0;
  }

  // The next item, or nothing at the end (or when the wait is cancelled).
  static asio::awaitable<std::optional<T>> pop(std::shared_ptr<AsyncQueue> self) {
    if (self->ended_.load()) co_return std::nullopt;
    auto [ec, v] = co_await self->receive();
    if (ec) co_return std::nullopt;
    co_return self->taken(std::move(v));
  }

 private:
  using Channel = asio::experimental::concurrent_channel<asio::io_context::executor_type,
                                                         void(boost::system::error_code, std::optional<T>)>;

  // The channel's own cancellation of a wait leaves a buffered channel refusing every later send
  // (Boost 1.81); the wait is cancelled by resetting the channel instead, which is empty then.
  asio::awaitable<std::tuple<boost::system::error_code, std::optional<T>>> receive() {
    struct Clear {
      asio::cancellation_slot slot;
      ~Clear() {
        if (slot.is_connected()) slot.clear();
      }
    } cancel{(co_await asio::this_coro::cancellation_state).slot()};
    if (cancel.slot.is_connected())
      cancel.slot.assign([this](asio::cancellation_type) {
        std::lock_guard lk(mu_);
        if (!channel_.ready()) channel_.reset();
      });
    co_return co_await channel_.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }

  // What the receiver got: an item, or the end, after which it gets nothing more.
  std::optional<T> taken(std::optional<T> v) {
    if (v) --pending_;
    else ended_.store(true);
    return v;
  }

  Channel channel_;
  std::mutex mu_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::atomic<std::size_t> pending_{0};  // items sent and not yet received
  std::atomic<bool> ended_{false};       // the receiver has had the end
};

}  // namespace nivaro_rabbitmq::detail
