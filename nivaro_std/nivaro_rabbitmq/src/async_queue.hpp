// An unbounded first-in first-out queue: any thread pushes, one coroutine pops.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "completion.hpp"

namespace nivaro_rabbitmq::detail {

template <class T>
class AsyncQueue {
 public:
  // False when the item was discarded: the queue is closed or its receiver is gone.
  bool push(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || receiver_gone_) return false;
    if (auto w = std::move(waiter_)) {
      waiter_.reset();
      lk.unlock();
      std::optional<T> o(std::move(v));
      if (w->complete(o)) return true;
      lk.lock();
      items_.push_front(std::move(*o));  // the waiter was cancelled: keep the order
      return true;
    }
    items_.push_back(std::move(v));
    return true;
  }

  // No more items will come; the receiver sees the end after the queued ones.
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    auto w = std::move(waiter_);
    waiter_.reset();
    lk.unlock();
    if (w) {
      std::optional<T> none;
      w->complete(none);
    }
  }

  void drop_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    items_.clear();
  }

  std::optional<T> try_pop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  bool finished() {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }

  // The next item, or nothing at the end (or when the wait is cancelled).
  static asio::awaitable<std::optional<T>> pop(std::shared_ptr<AsyncQueue> self) {
    return async_bridge<std::optional<T>>(
        [self](std::shared_ptr<Completion<std::optional<T>>> c) {
          std::unique_lock lk(self->mu_);
          if (!self->items_.empty() || self->closed_) {
            std::optional<T> v;
            if (!self->items_.empty()) {
              v = std::move(self->items_.front());
              self->items_.pop_front();
            }
            lk.unlock();
            if (!c->complete(v) && v) {
              lk.lock();
              self->items_.push_front(std::move(*v));
            }
            return;
          }
          self->waiter_ = std::move(c);
        },
        [](GaveUp) { return std::optional<T>{}; });
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::shared_ptr<Completion<std::optional<T>>> waiter_;
};

}  // namespace nivaro_rabbitmq::detail
