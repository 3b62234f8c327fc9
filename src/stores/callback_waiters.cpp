#include "stores/callback_waiters.hpp"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using error::DispatcherError;
using nivaro_observability::Level;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::callback_waiters";
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

namespace detail {

// One waiter's queue: unbounded, filled by signals, emptied by the one receiver. The bell wakes a
// receiver that waits; it holds one ring, so a push between the receiver's look and its sleep is
// never lost. The bell belongs to the receiver's wait and its event loop: a signal rings it under
// the queue's lock and never holds it beyond, since the last holder destroys it, which takes its
// event loop's channel service, and the receiver's loop may be gone by then (a ring only posts
// the receiver's wake-up, it never runs it).
struct WaiterQueue {
  std::mutex mutex;
  std::deque<CallbackOutcome> outcomes;
  bool closed = false;
  std::shared_ptr<Bell> bell;

  // Under the lock.
  void ring() {
    if (bell) bell->try_send(boost::system::error_code{});
  }
  // False when the queue was closed meanwhile: the outcome goes nowhere.
  bool push(CallbackOutcome outcome) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    outcomes.push_back(std::move(outcome));
    ring();
    return true;
  }
  // The table dropped its sending end.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ring();
  }
};

struct WaiterTable {
  explicit WaiterTable(StoreClock c) : clock(std::move(c)) {}
  PoisonGuarded<CallbackWaiters::Map> map;
  StoreClock clock;

  Result<CallbackWaiters::Locked, DispatcherError> lock() {
    auto locked = map.lock();
    if (locked.poisoned()) {
      return unexpected(
          DispatcherError::InternalError(std::string("callback_waiters mutex poisoned: ") + kPoisonedLockText));
    }
    return std::move(locked);
  }

  // Removes the stale entries under the held lock; the caller closes their queues once it has
  // let the lock go.
  std::vector<std::shared_ptr<WaiterQueue>> evict_locked(CallbackWaiters::Map& m) {
    std::vector<std::shared_ptr<WaiterQueue>> gone;
    const auto now = clock.now();
    for (auto it = m.begin(); it != m.end();) {
      if (now - it->second.registered_at > CallbackWaiters::kTtl) {
        NLOG_WITH(Level::Warn, kLogTarget, ({{"rpc_id", it->first}}),
                  "CallbackWaiters: evicting stale waiter (TTL expired)");
        gone.push_back(std::move(it->second.queue));
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
  }

  // Removes the entry of `rpc_id` when it is `only` (any entry when `only` is null).
  void release(std::string_view rpc_id, const WaiterQueue* only) {
    std::shared_ptr<WaiterQueue> gone;
    {
      auto locked = lock();
      if (!locked) {
        NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", std::string(rpc_id)}, {"error", locked.error().to_string()}}),
                  "CallbackWaiters: lock failed on release");
        return;
      }
      auto& m = **locked;
      auto it = m.find(std::string(rpc_id));
      if (it == m.end() || (only != nullptr && it->second.queue.get() != only)) return;
      gone = std::move(it->second.queue);
      m.erase(it);
    }
    gone->close();
  }
};

}  // namespace detail

// --- CallbackReceiver ----------------------------------------------------------------------------

CallbackReceiver::CallbackReceiver(std::string rpc_id, std::shared_ptr<detail::WaiterQueue> queue,
                                   std::weak_ptr<detail::WaiterTable> table)
    : rpc_id_(std::move(rpc_id)), queue_(std::move(queue)), table_(std::move(table)) {}

CallbackReceiver::CallbackReceiver(CallbackReceiver&& other) noexcept
    : rpc_id_(std::move(other.rpc_id_)), queue_(std::move(other.queue_)), table_(std::move(other.table_)) {}

CallbackReceiver& CallbackReceiver::operator=(CallbackReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    rpc_id_ = std::move(other.rpc_id_);
    queue_ = std::move(other.queue_);
    table_ = std::move(other.table_);
  }
  return *this;
}

CallbackReceiver::~CallbackReceiver() { drop(); }

void CallbackReceiver::drop() noexcept {
  if (!queue_) return;
  if (auto table = table_.lock()) {
    try {
      table->release(rpc_id_, queue_.get());
    } catch (...) {
      // Nothing a destructor can do; the entry then goes by its time-to-live.
    }
  }
  queue_.reset();
}

// --- CallbackWaiters -----------------------------------------------------------------------------

CallbackWaiters::CallbackWaiters(StoreClock clock) : table_(std::make_shared<detail::WaiterTable>(std::move(clock))) {}
CallbackWaiters::~CallbackWaiters() = default;

Result<CallbackWaiters::Locked, DispatcherError> CallbackWaiters::lock() { return table_->lock(); }

Result<CallbackReceiver, DispatcherError> CallbackWaiters::register_waiter(std::string rpc_id) {
  std::vector<std::shared_ptr<detail::WaiterQueue>> evicted;
  std::shared_ptr<detail::WaiterQueue> queue;
  {
    auto locked = table_->lock();
    if (!locked) return unexpected(std::move(locked.error()));
    auto& m = **locked;
    evicted = table_->evict_locked(m);
    if (m.contains(rpc_id)) {
      NLOG_WITH(Level::Warn, kLogTarget, ({{"rpc_id", rpc_id}}), "CallbackWaiters: second registration refused");
      for (auto& q : evicted) q->close();
      return unexpected(DispatcherError::InternalError("callback waiter already registered: " + rpc_id));
    }
    queue = std::make_shared<detail::WaiterQueue>();
    m.emplace(rpc_id, CallbackWaiter{queue, table_->clock.now()});
  }
  for (auto& q : evicted) q->close();
  return CallbackReceiver(std::move(rpc_id), std::move(queue), table_);
}

bool CallbackWaiters::signal(std::string_view rpc_id, const nlohmann::json& reply, bool ok) {
  std::shared_ptr<detail::WaiterQueue> queue;
  {
    auto locked = table_->lock();
    if (!locked) {
      NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", std::string(rpc_id)}, {"error", locked.error().to_string()}}),
                "CallbackWaiters: lock failed on signal");
      return false;
    }
    auto it = (*locked)->find(std::string(rpc_id));
    if (it == (*locked)->end()) return false;
    queue = it->second.queue;
  }
  if (!queue->push(CallbackOutcome{reply, ok})) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", std::string(rpc_id)}}),
              "CallbackWaiters: receiver dropped, signal ignored");
  }
  return true;
}

void CallbackWaiters::release(std::string_view rpc_id) { table_->release(rpc_id, nullptr); }

std::size_t CallbackWaiters::evict_stale() {
  std::vector<std::shared_ptr<detail::WaiterQueue>> evicted;
  {
    auto locked = table_->lock();
    if (!locked) {
      NLOG_WITH(Level::Error, kLogTarget, ({{"error", locked.error().to_string()}}),
                "CallbackWaiters: lock failed on eviction");
      return 0;
    }
    evicted = table_->evict_locked(**locked);
  }
  for (auto& q : evicted) q->close();
  return evicted.size();
}

bool CallbackWaiters::contains(std::string_view rpc_id) {
  auto locked = table_->lock();
  return locked && (*locked)->contains(std::string(rpc_id));
}

asio::awaitable<Result<CallbackOutcome, DispatcherError>> CallbackWaiters::wait(CallbackReceiver& receiver,
                                                                                std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto closed = [] {
    return unexpected(DispatcherError::WaitClosed("callback wait channel closed before outcome"));
  };
  const auto queue = receiver.queue_;
  if (!queue) co_return closed();

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    deadline = start;
  } else if (timeout < std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start)) {
    deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
  }  // else: no deadline at all

  const auto executor = co_await asio::this_coro::executor;
  const auto bell = std::make_shared<Bell>(executor, 1);
  asio::steady_timer timer(executor);
  // The bell is ours only while this wait runs.
  struct Unhook {
    detail::WaiterQueue& q;
    ~Unhook() {
      std::lock_guard lock(q.mutex);
      q.bell.reset();
    }
  } unhook{*queue};

  for (;;) {
    std::optional<CallbackOutcome> outcome;
    bool is_closed = false;
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->outcomes.empty()) {
        outcome = std::move(queue->outcomes.front());
        queue->outcomes.pop_front();
      } else if (queue->closed) {
        is_closed = true;
      } else {
        queue->bell = bell;
      }
    }
    // An outcome already queued wins over a deadline that has passed.
    if (outcome) co_return std::move(*outcome);
    if (is_closed) co_return closed();
    if (deadline && Clock::now() >= *deadline) {
      co_return unexpected(DispatcherError::WaitTimeout("callback wait timeout"));
    }
    if (deadline) {
      timer.expires_at(*deadline);
      co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return unexpected(DispatcherError::InternalError("callback wait cancelled"));
    }
  }
}

}  // namespace ndd::stores
