#include "stores/rpc_locks.hpp"

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace {
using ::nivaro_observability::Level;
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
}

namespace detail {
// A one-slot channel is the lock: a send that finds the slot taken waits until the holder's
// receive empties it.
struct RpcLockEntry {
  explicit RpcLockEntry(const boost::asio::any_io_executor& executor) : gate(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate;
  std::atomic<RpcLocks::Clock::rep> last_used{RpcLocks::Clock::now().time_since_epoch().count()};

  void touch() { last_used = RpcLocks::Clock::now().time_since_epoch().count(); }
};
}  // namespace detail

RpcLockGuard::RpcLockGuard(RpcLockGuard&&) noexcept = default;
RpcLockGuard& RpcLockGuard::operator=(RpcLockGuard&&) noexcept = default;

RpcLockGuard::~RpcLockGuard() {
  if (!entry_) return;
  entry_->touch();
  entry_->gate.try_receive([](boost::system::error_code) {});
}

RpcLockHandle::~RpcLockHandle() {
  if (owner_ && entry_) owner_->release_share(rpc_id_, entry_);
}

boost::asio::awaitable<RpcLockGuard> RpcLockHandle::acquire() {
  co_await entry_->gate.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  entry_->touch();
  co_return RpcLockGuard(entry_);
}

std::optional<RpcLockGuard> RpcLockHandle::try_acquire() {
  if (!entry_->gate.try_send(boost::system::error_code{})) return std::nullopt;
  entry_->touch();
  return RpcLockGuard(entry_);
}

RpcLockHandle RpcLocks::entry(std::string rpc_id, const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[rpc_id];
  if (!slot) slot = std::make_shared<detail::RpcLockEntry>(executor);
  slot->touch();
  return RpcLockHandle(this, std::move(rpc_id), slot);
}

void RpcLocks::release_share(const std::string& rpc_id, const std::shared_ptr<detail::RpcLockEntry>& entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rpc_id);
  // The table's reference and this handle's: nobody else shares the entry.
  if (it != entries_.end() && it->second == entry && entry.use_count() == 2) entries_.erase(it);
}

void RpcLocks::remove(std::string_view rpc_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(rpc_id));
  if (it == entries_.end()) return;
  if (it->second.use_count() > 1) {
    NLOG_WITH(Level::Trace, kLogTarget, ({{"rpc_id", std::string(rpc_id)}}),
              "rpc_lock_remove: lock is held, entry left to the sweep");
    return;
  }
  entries_.erase(it);
}

std::size_t RpcLocks::evict_stale(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Clock::time_point used{Clock::duration{it->second->last_used.load()}};
    if (it->second.use_count() == 1 && now - used >= kStaleAfter) {
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) NLOG_DEBUG(kLogTarget, "cleanup rpc locks: removed={} remaining={}", removed, entries_.size());
  return removed;
}

std::size_t RpcLocks::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ndd::stores
