// Hands a result produced on another thread (a connection's owner) back to an awaiting coroutine,
// on the coroutine's own executor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nivaro_rabbitmq::detail {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// Why a waiter stopped waiting before its result came.
enum class GaveUp { Cancelled, DeadlinePassed };

template <class T>
class Completion {
 public:
  using Handler = asio::any_completion_handler<void(T)>;

  Completion(Handler h, const asio::any_io_executor& ex)
      : work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)), handler_(std::move(h)) {}

  // Resumes the waiter with `v`. False, with `v` left as it was, when the waiter already went
  // (cancelled or out of time): the caller then owns the value and cleans it up.
  bool complete(T& v) {
    std::unique_lock lk(mu_);
    if (!handler_) return false;
    Handler h = std::move(*handler_);
    handler_.reset();
    asio::any_io_executor ex = std::move(work_);
    auto deadline = std::move(deadline_);
    lk.unlock();
    // The slot's canceller is left in place: it holds only a weak reference and finds nothing
    // to do once the handler is gone; the waiter's next operation replaces it. The deadline
    // timer is stopped on the waiter's executor, where it was started.
    // `ex` counts as work of the waiter's event loop until the post has returned. Posting wakes
    // the loop with a signal sent after the loop's lock is let go; without that count the loop
    // could run the handler, run out of work and be destroyed (its waiter's run returned) before
    // the signal is sent. Letting `ex` go afterwards only lowers the count, or, when the handler
    // has already run, ends the loop's run under the loop's own lock. The posted handler is work
    // of the loop while it is queued, so it carries no guard of its own.
    asio::any_io_executor post_on = asio::prefer(ex, asio::execution::outstanding_work.untracked);
    asio::post(post_on, [h = std::move(h), v = std::move(v), deadline = std::move(deadline)]() mutable {
      if (deadline) deadline->cancel();
      std::move(h)(std::move(v));
    });
    return true;
  }

  // True once the waiter has its result or has gone.
  bool settled() const {
    std::lock_guard lk(mu_);
    return !handler_.has_value();
  }

  void set_deadline(std::shared_ptr<asio::steady_timer> t) {
    std::lock_guard lk(mu_);
    deadline_ = std::move(t);
  }

 private:
  mutable std::mutex mu_;
  asio::any_io_executor work_;  // keeps the waiter's executor from running out of work
  std::optional<Handler> handler_;
  std::shared_ptr<asio::steady_timer> deadline_;
};

// Calls `start(completion)`; the awaiter resumes with what the completion is given, or with
// `give_up(why)` as soon as its cancellation slot fires or `deadline` passes.
template <class T, class Start, class GiveUp>
asio::awaitable<T> async_bridge(Start start, GiveUp give_up, std::optional<Clock::time_point> deadline = std::nullopt) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start), give_up = std::move(give_up), deadline](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto c = std::make_shared<Completion<T>>(typename Completion<T>::Handler(std::move(handler)), ex);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Completion<T>>(c), give_up](asio::cancellation_type) mutable {
            if (auto c = w.lock()) {
              T v = give_up(GaveUp::Cancelled);
              c->complete(v);
            }
          });
        }
        if (deadline) {
          auto timer = std::make_shared<asio::steady_timer>(ex, *deadline);
          timer->async_wait([w = std::weak_ptr<Completion<T>>(c), give_up](boost::system::error_code ec) mutable {
            if (ec) return;
            if (auto c = w.lock()) {
              T v = give_up(GaveUp::DeadlinePassed);
              c->complete(v);
            }
          });
          // Handed over only now: a completion that comes first (a cancellation from another
          // thread) must not touch the timer while it is being started; it then just expires.
          c->set_deadline(std::move(timer));
        }
        start(std::move(c));
      },
      asio::use_awaitable);
}

}  // namespace nivaro_rabbitmq::detail
