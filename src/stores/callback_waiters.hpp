// Callback waiters: the rendezvous between a method handler that needs its agent's reply before
// it can go on and the reply consumer that receives it. The handler registers the command's
// rpc_id before it publishes and waits, with its own time-out, for the first outcome the consumer
// signals under that key.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "stores/clock.hpp"
#include "stores/poison_lock.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

// What a signal delivers: the agent's reply body (or a synthetic error reply) and whether it is a
// success.
struct CallbackOutcome {
  nlohmann::json reply;
  bool ok = false;
};

namespace detail {
struct WaiterQueue;
struct WaiterTable;
}  // namespace detail

// The receiving end of one registration. Dropping it (also when the waiting coroutine is
// cancelled) releases its entry, so a waiter never outlives its handler; a later registration of
// the same key is left alone.
class CallbackReceiver {
 public:
  CallbackReceiver(CallbackReceiver&&) noexcept;
  CallbackReceiver& operator=(CallbackReceiver&&) noexcept;
  ~CallbackReceiver();

  const std::string& rpc_id() const noexcept { return rpc_id_; }

 private:
  friend class CallbackWaiters;
  CallbackReceiver(std::string rpc_id, std::shared_ptr<detail::WaiterQueue> queue,
                   std::weak_ptr<detail::WaiterTable> table);
  void drop() noexcept;

  std::string rpc_id_;
  std::shared_ptr<detail::WaiterQueue> queue_;
  std::weak_ptr<detail::WaiterTable> table_;
};

// One entry of the table.
struct CallbackWaiter {
  std::shared_ptr<detail::WaiterQueue> queue;  // the table's sending end
  std::chrono::steady_clock::time_point registered_at;
};

// Shared by every task: one lock, held for one map operation and never across a suspension.
class CallbackWaiters {
 public:
  using Map = std::unordered_map<std::string, CallbackWaiter>;
  using Locked = PoisonGuarded<Map>::Locked;

  // An entry not released after this long is stale (strictly more than it).
  static constexpr std::chrono::seconds kTtl{3600};

  explicit CallbackWaiters(StoreClock clock = {});
  ~CallbackWaiters();
  CallbackWaiters(const CallbackWaiters&) = delete;
  CallbackWaiters& operator=(const CallbackWaiters&) = delete;

  // The map under the lock, or InternalError "callback_waiters mutex poisoned: poisoned lock:
  // another task failed inside" once a holder failed inside it (permanent).
  Result<Locked, error::DispatcherError> lock();

  // Parks a waiter under `rpc_id` (evicting stale entries first) and gives its receiving end.
  // A key that already has a live waiter is refused with InternalError "callback waiter already
  // registered: <rpc_id>" and the warning "CallbackWaiters: second registration refused": the
  // first waiter keeps working.
  Result<CallbackReceiver, error::DispatcherError> register_waiter(std::string rpc_id);
  // Queues an outcome for the waiter of `rpc_id`; true when there is one. Never blocks, never
  // fails (a lock failure is logged and gives false); the entry stays.
  bool signal(std::string_view rpc_id, const nlohmann::json& reply, bool ok);
  // Removes the entry without signalling it; its waiter, if still waiting, sees the queue closed.
  void release(std::string_view rpc_id);
  // Removes the entries older than kTtl, each with the warning "CallbackWaiters: evicting stale
  // waiter (TTL expired)"; their waiters see the queue closed. Run by every registration and by
  // the maintenance tick, so stale entries go by time even when nobody registers. Gives the
  // number removed.
  std::size_t evict_stale();
  bool contains(std::string_view rpc_id);

  // The first outcome queued for `receiver` (also one queued before the wait began), or
  // WaitTimeout "callback wait timeout" once `timeout` has passed, or WaitClosed "callback wait
  // channel closed before outcome" when the entry was released or evicted first. A time-out too
  // large for the clock waits without a deadline. The entry stays registered either way.
  static boost::asio::awaitable<Result<CallbackOutcome, error::DispatcherError>> wait(CallbackReceiver& receiver,
                                                                                      std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<detail::WaiterTable> table_;
};

}  // namespace ndd::stores
