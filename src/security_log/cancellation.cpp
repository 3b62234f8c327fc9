#include "security_log/cancellation.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ndd::security_log {

namespace asio = boost::asio;

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  // Held while the callbacks of a cancel run and are destroyed: a remove_callback that finds its
  // callback already taken waits here, so no callback (nor what it holds) outlives its removal.
  std::mutex running;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard run_lock(running);
      std::map<std::uint64_t, std::function<void()>> run;
      {
        std::lock_guard lock(mu);
        if (cancelled.exchange(true)) return;
        run.swap(callbacks);
        kids.swap(children);
      }
      for (auto& [id, fn] : run) fn();
    }
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(kid);
      return CancellationToken(kid);
    }
  }
  kid->cancel();
  return CancellationToken(kid);
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

std::uint64_t CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancellationToken::remove_callback(std::uint64_t id) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->callbacks.erase(id) == 1 || !state_->cancelled.load()) return;
  }
  // A cancel took the callback: it may still be running on another thread.
  std::lock_guard wait(state_->running);
}

asio::awaitable<bool> wait_or_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration) {
  if (token.is_cancelled()) co_return true;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, duration);
  // The timer is touched only on its own executor: the callback posts the cancel there. The
  // callback is removed (and waited out, when a cancel on another thread is running it) before
  // the coroutine ends, however it ends: a copy of the timer must never be released on a foreign
  // thread after its executor's context is gone.
  struct Registration {
    const CancellationToken& token;
    std::uint64_t id;
    ~Registration() { token.remove_callback(id); }
  } registration{token, token.on_cancel([timer] {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  })};
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return token.is_cancelled();
}

}  // namespace ndd::security_log
