#include "nivaro_rabbitmq/pools.hpp"

#include <deque>
#include <list>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection.hpp"

namespace nivaro_rabbitmq {

namespace asio = boost::asio;
using detail::ChannelCore;
using detail::ConnHandle;
using detail::OwnerLoop;

bool Connection::is_open() const { return h_ && h_->is_open(); }

asio::awaitable<Result<Connection>> RabbitConnectionManager::connect(PoolTimeouts timeouts) const {
  // The settings are copied now: the pending connect keeps no reference to the manager.
  detail::ConnectSettings s{host, port, user, password, vhost, heartbeat, timeouts.connect, timeouts.rpc};
  auto op = detail::async_bridge<OwnerLoop::ConnectResult>(
      [s = std::move(s)](std::shared_ptr<detail::Completion<OwnerLoop::ConnectResult>> c) mutable {
        OwnerLoop::start(std::move(s), std::move(c));
      },
      [] { return OwnerLoop::ConnectResult(std::unexpected(detail::cancelled_error())); });
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

std::expected<void, std::string> RabbitConnectionManager::recycle(const Connection& connection) {
  if (connection.is_open()) return {};
  return std::unexpected(std::string("Connection is closed"));
}

namespace detail {

// A bounded pool of connections: idle ones lent oldest first, checked before each lending, and
// at most `max_size` open or being opened.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(RabbitConnectionManager m, std::size_t max_size, PoolTimeouts t)
      : manager_(std::move(m)), max_size_(max_size), timeouts_(t) {}

  // A lent connection; back to the idle queue (or its slot freed when it died) when dropped.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> p, std::shared_ptr<ConnHandle> c) : pool_(std::move(p)), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->put_back(std::move(conn_));
    }
    const std::shared_ptr<ConnHandle>& conn() const { return conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<ConnHandle> conn_;
  };

  asio::awaitable<std::expected<Lease, std::string>> get();

  const RabbitConnectionManager& manager() const { return manager_; }
  const PoolTimeouts& timeouts() const { return timeouts_; }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool notified = false;  // guarded by the pool's mutex
  };

  void put_back(std::shared_ptr<ConnHandle> c) {
    std::lock_guard lk(mu_);
    if (c->is_open())
      idle_.push_back(std::move(c));
    else
      --count_;
    notify_one_locked();
  }

  void free_slot() {
    std::lock_guard lk(mu_);
    --count_;
    notify_one_locked();
  }

  void notify_one_locked() {
    if (waiters_.empty()) return;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->notified = true;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  // Leaves the wait queue; a wake-up the waiter will not use goes to the next one.
  void leave(const std::shared_ptr<Waiter>& w, bool used) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
    if (w->notified && !used) notify_one_locked();
  }

  RabbitConnectionManager manager_;
  std::size_t max_size_;
  PoolTimeouts timeouts_;
  std::mutex mu_;
  std::deque<std::shared_ptr<ConnHandle>> idle_;
  std::size_t count_ = 0;  // open or being opened, lent or idle
  std::list<std::shared_ptr<Waiter>> waiters_;
};

asio::awaitable<std::expected<Pool::Lease, std::string>> Pool::get() {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.wait;
  for (;;) {
    std::shared_ptr<Waiter> w;
    bool create = false;
    {
      std::unique_lock lk(mu_);
      while (!idle_.empty()) {
        auto c = std::move(idle_.front());
        idle_.pop_front();
        if (RabbitConnectionManager::recycle(Connection(c))) {
          lk.unlock();
          co_return Lease(shared_from_this(), std::move(c));
        }
        --count_;  // closed while idle: discarded, its slot is free again
      }
      if (count_ < max_size_) {
        ++count_;
        create = true;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        co_return std::unexpected(
            fmt::format("timed out after {} ms waiting for a free connection", timeouts_.wait.count()));
      } else {
        w = std::make_shared<Waiter>(ex);
        w->timer.expires_at(deadline);
        waiters_.push_back(w);
      }
    }
    if (create) break;
    struct Leave {
      Pool& pool;
      std::shared_ptr<Waiter> w;
      bool used = false;
      ~Leave() { pool.leave(w, used); }
    } leave{*this, w};
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(detail::cancelled_error().message);
    leave.used = true;
  }

  struct Slot {
    Pool* pool;
    ~Slot() {
      if (pool) pool->free_slot();
    }
  } slot{this};
  auto r = co_await manager_.connect(timeouts_);
  if (!r) co_return std::unexpected(fmt::format("Error occurred while creating a new object: {}", r.error().to_string()));
  slot.pool = nullptr;
  co_return Lease(shared_from_this(), r->handle());
}

}  // namespace detail

namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<detail::Pool>> pools;
};

// Never destroyed: detached connection owners may outlive static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<detail::Pool> find_pool(const std::string& key) {
  auto& reg = registry();
  std::shared_lock lk(reg.mu);
  auto it = reg.pools.find(key);
  return it == reg.pools.end() ? nullptr : it->second;
}

AmqpClientError pool_not_found(const std::string& key) {
  return {AmqpErrorKind::ChannelCloseFailure, fmt::format("RabbitMQ pool with key '{}' not found", key)};
}

AmqpClientError connection_get_error(const std::string& pool_error) {
  return {AmqpErrorKind::ConnectionUsageFailure, fmt::format("Connection get error: {}", pool_error)};
}

// Opens a channel on `conn` and sends basic.qos when asked. A channel whose caller went away
// before it was handed over is closed again on the owner thread.
asio::awaitable<Result<Channel>> open_on(std::shared_ptr<ConnHandle> conn, bool dedicated,
                                         std::optional<QosSettings> qos) {
  auto loop = conn->loop();
  auto opened = co_await OwnerLoop::run<std::shared_ptr<ChannelCore>>(
      loop, [conn, dedicated](OwnerLoop& l) { return l.open_channel(conn, dedicated); },
      [](OwnerLoop& l, Result<std::shared_ptr<ChannelCore>>& r) {
        if (r) l.release_channel(**r);
      });
  conn.reset();
  if (!opened) co_return std::unexpected(opened.error());
  Channel channel(std::move(*opened));  // from here on, dropping it closes it
  if (qos) {
    if (auto r = co_await channel.basic_qos(*qos); !r) co_return std::unexpected(r.error());
  }
  co_return channel;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> RabbitPools::add_pool(std::string key,
                                                                        RabbitConnectionManager manager,
                                                                        std::size_t max_size, PoolTimeouts timeouts) {
  auto exists = [&] { return std::unexpected(fmt::format("Pool with key '{}' already exists", key)); };
  if (find_pool(key)) co_return exists();
  auto pool = std::make_shared<detail::Pool>(std::move(manager), max_size, timeouts);
  auto& reg = registry();
  std::unique_lock lk(reg.mu);
  if (!reg.pools.try_emplace(key, std::move(pool)).second) co_return exists();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<Result<Channel>> RabbitPools::get_channel(std::string key, std::optional<QosSettings> qos) {
  auto pool = find_pool(key);
  if (!pool) co_return std::unexpected(pool_not_found(key));
  auto lease = co_await pool->get();
  if (!lease) co_return std::unexpected(connection_get_error(lease.error()));
  // The lease ends with this call: the connection is back in the pool before the caller gets
  // the channel, or at once when the call is abandoned.
  co_return co_await open_on(lease->conn(), false, qos);
}

asio::awaitable<Result<Channel>> RabbitPools::get_consumer_channel(std::string key, std::optional<QosSettings> qos) {
  auto pool = find_pool(key);
  if (!pool) co_return std::unexpected(pool_not_found(key));
  auto conn = co_await pool->manager().connect(pool->timeouts());
  if (!conn)
    co_return std::unexpected(connection_get_error(
        fmt::format("Error occurred while creating a new object: {}", conn.error().to_string())));
  // The channel holds the only handle of its connection; releasing the channel closes both.
  co_return co_await open_on(conn->handle(), true, qos);
}

std::optional<std::size_t> RabbitPools::pool_size(const std::string& key) {
  auto pool = find_pool(key);
  if (!pool) return std::nullopt;
  return pool->size();
}

}  // namespace nivaro_rabbitmq
