// The hand-over of an agent's reply to a method handler that waits for it in-process. A reply
// consumer holds a ReplyWaiterGuard while it handles one delivery; a waiting method gets the
// reply through notify_waiter, or the consumer-exit error when the consumer gave up first.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "stores/callback_waiters.hpp"

namespace ndd::callbacks {

class ReplyWaiterGuard {
 public:
  // `waiters` is null while the callback waiters are not initialised.
  ReplyWaiterGuard(std::shared_ptr<stores::CallbackWaiters> waiters, std::string rpc_id)
      : waiters_(std::move(waiters)), rpc_id_(std::move(rpc_id)) {}
  ReplyWaiterGuard(const ReplyWaiterGuard&) = delete;
  ReplyWaiterGuard& operator=(const ReplyWaiterGuard&) = delete;
  // Armed: signals the waiter of the rpc_id, if any, with the consumer-exit error.
  ~ReplyWaiterGuard();

  const std::string& rpc_id() const noexcept { return rpc_id_; }
  bool armed() const noexcept { return armed_; }
  // Leaves the waiter as it is: the reply was not the one it waits for (a refused sender's), so
  // it keeps waiting for the real one or its own time-out.
  void disarm() noexcept { armed_ = false; }

 private:
  friend void notify_waiter(ReplyWaiterGuard& guard, const nlohmann::json& reply);
  std::shared_ptr<stores::CallbackWaiters> waiters_;
  std::string rpc_id_;
  bool armed_ = true;
};

// {"jsonrpc": "2.0", "error": {"code": -32603, "message": "reply consumer exited before completion"}}
nlohmann::json consumer_exit_error();

// Signals the waiter of the guard's rpc_id with `reply` (a success unless the reply is an object
// with a member "error"), then disarms the guard.
void notify_waiter(ReplyWaiterGuard& guard, const nlohmann::json& reply);

}  // namespace ndd::callbacks
