// Cancellation tokens of the verification runs: a token can be cancelled from any thread, checked
// without waiting (also from a blocking thread inside a database call), and waited on together
// with a timer. Cancelling a token cancels its children.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ndd::security_log {

class CancellationToken {
 public:
  // A new token of its own.
  CancellationToken();

  // A token cancelled with this one (and on its own); already cancelled when this one is.
  CancellationToken child() const;

  // Idempotent; runs the registered callbacks and cancels the children, on the calling thread.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Runs `fn` once the token is cancelled (at once, on this thread, when it already is). The
  // callback must be quick and must not block; remove it with the returned id.
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void remove_callback(std::uint64_t id) const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Waits `duration` or until the token is cancelled, whichever comes first; true when cancelled.
// The caller's own cancellation ends the wait as Asio's cancellation does (operation_aborted).
boost::asio::awaitable<bool> wait_or_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration);

}  // namespace ndd::security_log
