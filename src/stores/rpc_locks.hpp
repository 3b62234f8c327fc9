// Per-request reply locks: one asynchronous lock per rpc_id, so that the deliveries of one request
// are applied one at a time. An entry lives while somebody holds or waits for it; the maintenance
// pass sweeps entries a crashed holder left behind. The request stores own the one table.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ndd::stores {

namespace detail {
struct RpcLockEntry;
}

class RpcLocks;

// The held lock of one rpc_id; released when dropped.
class RpcLockGuard {
 public:
  RpcLockGuard(RpcLockGuard&&) noexcept;
  RpcLockGuard& operator=(RpcLockGuard&&) noexcept;
  ~RpcLockGuard();

 private:
  friend class RpcLockHandle;
  explicit RpcLockGuard(std::shared_ptr<detail::RpcLockEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::RpcLockEntry> entry_;
};

// A share of one rpc_id's entry. Dropping the last share removes the entry from the table.
class RpcLockHandle {
 public:
  RpcLockHandle(RpcLockHandle&&) noexcept = default;
  RpcLockHandle& operator=(RpcLockHandle&&) noexcept = default;
  ~RpcLockHandle();

  // Waits until no other holder of this rpc_id holds the lock.
  boost::asio::awaitable<RpcLockGuard> acquire();
  // Takes the lock only when nobody holds it; none when somebody does. Never waits.
  std::optional<RpcLockGuard> try_acquire();

 private:
  friend class RpcLocks;
  RpcLockHandle(RpcLocks* owner, std::string rpc_id, std::shared_ptr<detail::RpcLockEntry> entry)
      : owner_(owner), rpc_id_(std::move(rpc_id)), entry_(std::move(entry)) {}
  RpcLocks* owner_ = nullptr;
  std::string rpc_id_;
  std::shared_ptr<detail::RpcLockEntry> entry_;
};

class RpcLocks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStaleAfter{3600};

  RpcLocks() = default;
  RpcLocks(const RpcLocks&) = delete;
  RpcLocks& operator=(const RpcLocks&) = delete;

  // The entry of `rpc_id`, made when there is none; its lock's completions run on `executor`.
  RpcLockHandle entry(std::string rpc_id, const boost::asio::any_io_executor& executor);
  // For a request finished by someone other than a reply handler: removes the entry unless
  // somebody holds a share of it (the sweep takes it later).
  void remove(std::string_view rpc_id);
  // Removes the entries nobody shares that were last used `kStaleAfter` or more ago; the number
  // removed.
  std::size_t evict_stale(Clock::time_point now = Clock::now());
  std::size_t size();

 private:
  friend class RpcLockHandle;
  void release_share(const std::string& rpc_id, const std::shared_ptr<detail::RpcLockEntry>& entry);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<detail::RpcLockEntry>> entries_;
};

}  // namespace ndd::stores
