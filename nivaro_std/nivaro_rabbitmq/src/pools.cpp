#include "nivaro_rabbitmq/pools.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "codec.hpp"
#include "connection.hpp"

namespace nivaro_rabbitmq {

namespace asio = boost::asio;
using detail::ChannelCore;
using detail::ConnHandle;
using detail::OwnerLoop;

bool Connection::is_open() const { return h_ && h_->is_open(); }

namespace detail {
namespace {

// Opens a connection on a new owner thread. The settings are a copy: the pending connect keeps no
// reference to the manager.
asio::awaitable<Result<Connection>> connect_until(ConnectSettings s, std::optional<Clock::time_point> deadline) {
  auto r = co_await async_bridge<OwnerLoop::ConnectResult>(
      [s = std::move(s)](std::shared_ptr<Completion<OwnerLoop::ConnectResult>> c) mutable {
        OwnerLoop::start(std::move(s), std::move(c));
      },
      [](GaveUp why) { return OwnerLoop::ConnectResult(std::unexpected(gave_up_error(why, "a new connection"))); },
      deadline);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

ConnectSettings settings_of(const RabbitConnectionManager& m, PoolTimeouts t) {
  return {m.host, m.port, m.user, m.password, m.vhost, m.heartbeat, t.connect, t.rpc};
}

}  // namespace
}  // namespace detail

asio::awaitable<Result<Connection>> RabbitConnectionManager::connect(PoolTimeouts timeouts) const {
  return detail::connect_until(detail::settings_of(*this, timeouts), std::nullopt);
}

std::expected<void, std::string> RabbitConnectionManager::recycle(const Connection& connection) {
  if (connection.is_open()) return {};
  return std::unexpected(std::string("Connection is closed"));
}

namespace detail {

namespace {

AmqpClientError timed_out(std::string_view waiting_for) { return gave_up_error(GaveUp::DeadlinePassed, waiting_for); }

struct Waiter {
  Waiter(asio::any_io_executor ex, Clock::time_point until) : timer(ex, until) {}
  asio::steady_timer timer;
  bool notified = false;  // guarded by the pool's mutex
};

// Coroutines waiting for a connection or channel of the pool to come free, first come first
// served. Guarded by the pool's mutex.
class WaitList {
 public:
  std::shared_ptr<Waiter> add(asio::any_io_executor ex, Clock::time_point until) {
    auto w = std::make_shared<Waiter>(std::move(ex), until);
    waiters_.push_back(w);
    return w;
  }

  void notify_one() {
    if (waiters_.empty()) return;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->notified = true;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  // Leaves the list; a wake-up the waiter will not use goes to the next one.
  void leave(const std::shared_ptr<Waiter>& w, bool used) {
    std::erase(waiters_, w);
    if (w->notified && !used) notify_one();
  }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

// A bounded pool of connections: idle ones lent oldest first, checked before each lending, and
// at most `max_size` open or being opened. Beside them, the open channels kept for publishing.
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

  // A publishing channel lent to one call. Back to the pool when dropped if the call marked it
  // clean and it is still open; closed in the background otherwise.
  class LentChannel {
   public:
    LentChannel(std::shared_ptr<Pool> p, Channel c) : pool_(std::move(p)), channel_(std::move(c)) {}
    LentChannel(LentChannel&&) noexcept = default;
    LentChannel& operator=(LentChannel&&) = delete;
    ~LentChannel() {
      if (pool_) pool_->give_back(std::move(channel_), clean_);
    }
    const std::shared_ptr<ChannelCore>& core() const { return channel_.core(); }
    bool is_open() const { return channel_.is_open(); }
    // Nothing the call sent on the channel is still waiting for the broker.
    void mark_clean() { clean_ = true; }

   private:
    std::shared_ptr<Pool> pool_;
    Channel channel_;
    bool clean_ = false;
  };

  // Waits until `until` at the latest, and never longer than the pool's wait bound.
  asio::awaitable<std::expected<Lease, std::string>> get(std::optional<Clock::time_point> until = std::nullopt);
  // An open publishing channel, waiting until `deadline` for one.
  asio::awaitable<Result<LentChannel>> take_channel(Clock::time_point deadline);

  const RabbitConnectionManager& manager() const { return manager_; }
  const PoolTimeouts& timeouts() const { return timeouts_; }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Idle channels that closed meanwhile are not counted; they are dropped when next looked at.
  PublishChannelStats channel_stats() {
    std::lock_guard lk(mu_);
    auto idle = static_cast<std::size_t>(std::ranges::count_if(idle_channels_, &Channel::is_open));
    return {channels_opened_, channel_count_ - (idle_channels_.size() - idle), idle};
  }

 private:
  void put_back(std::shared_ptr<ConnHandle> c) {
    std::lock_guard lk(mu_);
    if (c->is_open())
      idle_.push_back(std::move(c));
    else
      --count_;
    conn_waiters_.notify_one();
  }

  void free_slot() {
    std::lock_guard lk(mu_);
    --count_;
    conn_waiters_.notify_one();
  }

  // `c` is closed on its owner thread when it is not kept: it leaves with this call.
  void give_back(Channel c, bool clean) {
    std::lock_guard lk(mu_);
    if (clean && c.is_open())
      idle_channels_.push_back(std::move(c));
    else
      --channel_count_;
    channel_waiters_.notify_one();
  }

  void free_channel_slot() {
    std::lock_guard lk(mu_);
    --channel_count_;
    channel_waiters_.notify_one();
  }

  // Waits for a wake-up or the waiter's deadline; false when the caller was cancelled.
  asio::awaitable<bool> wait_turn(WaitList& list, std::shared_ptr<Waiter> w);

  RabbitConnectionManager manager_;
  std::size_t max_size_;
  PoolTimeouts timeouts_;
  std::mutex mu_;
  std::deque<std::shared_ptr<ConnHandle>> idle_;
  std::size_t count_ = 0;  // open or being opened, lent or idle
  WaitList conn_waiters_;
  // The most recently used channel is lent first, so a light load keeps to a few channels.
  std::vector<Channel> idle_channels_;
  std::size_t channel_count_ = 0;  // open or being opened, lent or idle
  std::uint64_t channels_opened_ = 0;
  WaitList channel_waiters_;
};

asio::awaitable<bool> Pool::wait_turn(WaitList& list, std::shared_ptr<Waiter> w) {
  struct Leave {
    Pool& pool;
    WaitList& list;
    std::shared_ptr<Waiter> w;
    bool used = false;
    ~Leave() {
      std::lock_guard lk(pool.mu_);
      list.leave(w, used);
    }
  } leave{*this, list, w};
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  leave.used = true;
  co_return true;
}

asio::awaitable<std::expected<Pool::Lease, std::string>> Pool::get(std::optional<Clock::time_point> until) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + timeouts_.wait;
  if (until && *until < deadline) deadline = *until;
  for (;;) {
    std::shared_ptr<Waiter> w;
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
        break;
      }
      if (Clock::now() >= deadline)
        co_return std::unexpected(
            fmt::format("timed out after {} ms waiting for a free connection", timeouts_.wait.count()));
      w = conn_waiters_.add(ex, deadline);
    }
    if (!co_await wait_turn(conn_waiters_, std::move(w))) co_return std::unexpected(cancelled_error().message);
  }

  struct Slot {
    Pool* pool;
    ~Slot() {
      if (pool) pool->free_slot();
    }
  } slot{this};
  auto r = co_await connect_until(settings_of(manager_, timeouts_), until);
  if (!r) co_return std::unexpected(fmt::format("Error occurred while creating a new object: {}", r.error().to_string()));
  slot.pool = nullptr;
  co_return Lease(shared_from_this(), r->handle());
}

namespace {

// Opens a channel on `conn` and sends basic.qos when asked. A channel whose caller went away
// before it was handed over is closed again on the owner thread.
asio::awaitable<Result<Channel>> open_on(std::shared_ptr<ConnHandle> conn, bool dedicated,
                                         std::optional<QosSettings> qos,
                                         std::optional<Clock::time_point> deadline = std::nullopt) {
  auto loop = conn->loop();
  auto opened = co_await OwnerLoop::run<std::shared_ptr<ChannelCore>>(
      loop, [conn, dedicated](OwnerLoop& l) { return l.open_channel(conn, dedicated); },
      [](OwnerLoop& l, Result<std::shared_ptr<ChannelCore>>& r) {
        if (r) l.release_channel(**r);
      },
      deadline, "a new channel");
  conn.reset();
  if (!opened) co_return std::unexpected(opened.error());
  Channel channel(std::move(*opened));  // from here on, dropping it closes it
  if (qos) {
    if (auto r = co_await channel.basic_qos(*qos); !r) co_return std::unexpected(r.error());
  }
  co_return channel;
}

// Hands `m` to the owner of `ch`; completes when the message is out, or confirmed when asked.
asio::awaitable<PublishOutcome> publish_on(std::shared_ptr<ChannelCore> ch, std::shared_ptr<const OutgoingMessage> m,
                                           Clock::time_point deadline) {
  auto loop = ch->conn->loop();
  std::string_view waiting_for = m->confirm ? "the broker's confirm" : "the publish";
  return async_bridge<PublishOutcome>(
      [loop = std::move(loop), ch = std::move(ch), m = std::move(m)](
          std::shared_ptr<Completion<PublishOutcome>> c) mutable {
        loop->submit([ch = std::move(ch), m = std::move(m), c = std::move(c)](OwnerLoop& l, bool live) mutable {
          if (!live) {
            PublishOutcome o{std::unexpected(l.end_error()), false};
            c->complete(o);
            return;
          }
          l.publish(*ch, *m, std::move(c));
        });
      },
      [waiting_for](GaveUp why) { return PublishOutcome{std::unexpected(gave_up_error(why, waiting_for)), true}; },
      deadline);
}

}  // namespace

asio::awaitable<Result<Pool::LentChannel>> Pool::take_channel(Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::unique_lock lk(mu_);
      while (!idle_channels_.empty()) {
        Channel c = std::move(idle_channels_.back());
        idle_channels_.pop_back();
        if (c.is_open()) {
          lk.unlock();
          co_return LentChannel(shared_from_this(), std::move(c));
        }
        --channel_count_;  // closed by the broker or with its connection while idle: dropped
      }
      if (channel_count_ < max_size_ * kPublishChannelsPerConnection) {
        ++channel_count_;
        break;
      }
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out("a channel"));
      w = channel_waiters_.add(ex, deadline);
    }
    if (!co_await wait_turn(channel_waiters_, std::move(w))) co_return std::unexpected(cancelled_error());
  }

  struct Slot {
    Pool* pool;
    ~Slot() {
      if (pool) pool->free_channel_slot();
    }
  } slot{this};
  Result<Channel> opened;
  {
    // The connection is lent only while the channel opens.
    auto lease = co_await get(deadline);
    if (!lease) {
      if (Clock::now() >= deadline) co_return std::unexpected(timed_out("a channel"));
      co_return std::unexpected(
          AmqpClientError{AmqpErrorKind::ConnectionUsageFailure, fmt::format("Connection get error: {}", lease.error())});
    }
    opened = co_await open_on(lease->conn(), false, std::nullopt, deadline);
  }
  if (!opened) co_return std::unexpected(opened.error());
  slot.pool = nullptr;
  {
    std::lock_guard lk(mu_);
    ++channels_opened_;
  }
  co_return LentChannel(shared_from_this(), std::move(*opened));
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

// The outcome left nothing of the call waiting for the broker on the channel.
bool leaves_channel_clean(const detail::PublishOutcome& o) {
  if (o.result || !o.sent) return true;
  auto kind = o.result.error().kind;
  return kind == AmqpErrorKind::MessageReturned || kind == AmqpErrorKind::MessageNacked;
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
  co_return co_await detail::open_on(lease->conn(), false, qos);
}

asio::awaitable<Result<Channel>> RabbitPools::get_consumer_channel(std::string key, std::optional<QosSettings> qos) {
  auto pool = find_pool(key);
  if (!pool) co_return std::unexpected(pool_not_found(key));
  auto conn = co_await pool->manager().connect(pool->timeouts());
  if (!conn)
    co_return std::unexpected(connection_get_error(
        fmt::format("Error occurred while creating a new object: {}", conn.error().to_string())));
  // The channel holds the only handle of its connection; releasing the channel closes both.
  co_return co_await detail::open_on(conn->handle(), true, qos);
}

asio::awaitable<Result<void>> RabbitPools::publish(std::string key, std::string exchange, std::string routing_key,
                                                   Properties properties, std::string body, PublishOptions options) {
  auto pool = find_pool(key);
  if (!pool) co_return std::unexpected(pool_not_found(key));
  // Refused before a channel is taken: the frame would reach the broker malformed.
  if (properties.headers && !detail::keys_fit(*properties.headers))
    co_return std::unexpected(detail::oversized_key_error());
  const auto deadline = detail::Clock::now() + options.timeout;
  auto bounded = [&](AmqpClientError e) {
    if (e.kind == AmqpErrorKind::Timeout)
      e.message = fmt::format("publish not done within {} ms ({})", options.timeout.count(), e.message);
    return std::unexpected(std::move(e));
  };
  auto message = std::make_shared<const detail::OutgoingMessage>(
      detail::OutgoingMessage{std::move(exchange), std::move(routing_key), std::move(properties), std::move(body),
                              options.mandatory, options.confirm || options.mandatory});
  for (int attempt = 1;; ++attempt) {
    auto lent = co_await pool->take_channel(deadline);
    if (!lent) co_return bounded(std::move(lent.error()));
    auto out = co_await detail::publish_on(lent->core(), message, deadline);
    if (leaves_channel_clean(out)) lent->mark_clean();
    // The channel or its connection had ended before the message went out: another one takes it.
    if (!out.sent && !lent->is_open() && attempt < 3) continue;
    if (!out.result) co_return bounded(std::move(out.result.error()));
    co_return Result<void>{};
  }
}

std::optional<std::size_t> RabbitPools::pool_size(const std::string& key) {
  auto pool = find_pool(key);
  if (!pool) return std::nullopt;
  return pool->size();
}

std::optional<PublishChannelStats> RabbitPools::publish_channel_stats(const std::string& key) {
  auto pool = find_pool(key);
  if (!pool) return std::nullopt;
  return pool->channel_stats();
}

}  // namespace nivaro_rabbitmq
