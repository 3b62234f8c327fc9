/*
 * Queues events under a mutex and wakes the waiting receiver through a one-slot channel, the bell.
 * A receiver hangs its bell in the shared state only after finding the queue empty under the lock,
 * then sleeps until a ring or its deadline. Senders and close() ring after letting go of the lock,
 * and a ring only says "look again": the event itself comes from the queue.
 */
#include "background/image_import/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ndd::background::image_import {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The bell holds one ring, so a send between the receiver's look and its sleep is never lost.
struct ImportEventChannel::State {
  std::mutex mutex;
  std::deque<ImportEvent> events;
  bool closed = false;
  std::shared_ptr<Bell> bell;
};

ImportEventChannel::ImportEventChannel() : state_(std::make_shared<State>()) {}

ImportEventChannel::~ImportEventChannel() { close(); }

void ImportEventChannel::send(ImportEvent event) {
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->events.push_back(std::move(event));
    bell = state_->bell;
  }
  // When a ring is already pending the slot is full and this send fails, which loses nothing
  // because the receiver will look at the queue anyway.
  if (bell) bell->try_send(boost::system::error_code{});
}

void ImportEventChannel::close() {
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->events.clear();
    bell = state_->bell;
  }
  if (bell) bell->try_send(boost::system::error_code{});
}

bool ImportEventChannel::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

asio::awaitable<std::optional<ImportEvent>> ImportEventChannel::receive(std::chrono::steady_clock::time_point until) {
  // This copy keeps the mutex and queue alive if the channel object is destroyed while the
  // receiver sleeps.
  const auto state = state_;
  const auto executor = co_await asio::this_coro::executor;
  // The bell is the receiver's, on its own executor, while it waits.
  const auto bell = std::make_shared<Bell>(executor, 1);
  asio::steady_timer timer(executor);
  struct Unhook {
    State& s;
    ~Unhook() {
      std::lock_guard lock(s.mutex);
      s.bell.reset();
    }
  } unhook{*state};
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::nullopt;
      if (!state->events.empty()) {
        ImportEvent event = std::move(state->events.front());
        state->events.pop_front();
        co_return event;
      }
      state->bell = bell;
    }
    // Tested after the queue, so a deadline already past still yields an event that is waiting.
    if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    timer.expires_at(until);
    co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
  }
}

}  // namespace ndd::background::image_import
