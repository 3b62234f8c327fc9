#include "db/pool.hpp"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pqxx/pqxx>

#include "core/runtime/run_blocking.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Connection = std::unique_ptr<pqxx::connection>;

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::db::pool";

DbError pool_error(std::string text) { return DbError::other(std::move(text)); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// The URL with libpq's own connect time-out added, unless the URL already sets one.
std::string with_connect_timeout(const std::string& url, std::chrono::milliseconds timeout) {
  if (url.find("connect_timeout") != std::string::npos) return url;
  // libpq counts whole seconds.
  auto secs = std::max<long long>(1, (timeout.count() + 999) / 1000);
  bool uri = url.starts_with("postgres://") || url.starts_with("postgresql://");
  if (!uri) return fmt::format("{} connect_timeout={}", url, secs);
  return fmt::format("{}{}connect_timeout={}", url, url.find('?') == std::string::npos ? '?' : '&',
                     secs);
}

Result<Connection, std::string> connect(const std::string& conninfo) {
  try {
    return std::make_unique<pqxx::connection>(conninfo);
  } catch (const std::exception& e) {
    return unexpected(trimmed(e.what()));
  }
}

// A lent-out connection that the server has since closed (a terminated backend, a restart)
// has its notice or EOF waiting on the socket; an idle healthy one has nothing to read.
bool looks_alive(pqxx::connection& c) {
  if (!c.is_open()) return false;
  pollfd p{c.sock(), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

bool is_broken(const std::exception& e) {
  return dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
         dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr;
}

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  enum class State { Waiting, GotConnection, GotSlot, Gone };
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  State state = State::Waiting;  // guarded by the pool's mutex
  Connection connection;
};

}  // namespace

struct PgPool::State {
  State(PgPoolSettings s, std::shared_ptr<core::runtime::BlockingPool> b)
      : settings(std::move(s)),
        conninfo(with_connect_timeout(settings.url, settings.connect_timeout)),
        blocking(std::move(b)) {}

  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    reaper_wake.notify_all();
    if (reaper.joinable()) reaper.join();
    std::vector<Connection> closing;
    for (auto& e : idle) closing.push_back(std::move(e.connection));
    if (!closing.empty()) close_later(std::move(closing));
  }

  struct Idle {
    Connection connection;
    Clock::time_point since;
  };

  // Closing talks to the server, so it goes to the blocking pool too.
  void close_later(std::vector<Connection> connections) {
    blocking->post([c = std::move(connections)]() mutable { c.clear(); });
  }

  // A slot freed by a connection that is gone: a waiter may open its own, else the count drops.
  void release_slot() {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      woken = next_waiter();
      if (woken) {
        woken->state = Waiter::State::GotSlot;
      } else {
        --total;
      }
    }
    if (woken) woken->wake.try_send(boost::system::error_code{});
  }

  void give_back(Connection c, bool broken) {
    if (broken || !c->is_open()) {
      NLOG_WARN(kTarget, "Discarding a broken PostgreSQL connection");
      std::vector<Connection> closing;
      closing.push_back(std::move(c));
      close_later(std::move(closing));
      release_slot();
      return;
    }
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      woken = next_waiter();
      if (woken) {
        woken->state = Waiter::State::GotConnection;
        woken->connection = std::move(c);
      } else {
        idle.push_back({std::move(c), Clock::now()});
      }
    }
    if (woken) woken->wake.try_send(boost::system::error_code{});
  }

  // Caller holds the mutex.
  std::shared_ptr<Waiter> next_waiter() {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      if (w->state == Waiter::State::Waiting) return w;
    }
    return nullptr;
  }

  void start_reaper() {
    reaper = std::thread([this] { reap_loop(); });
  }

  // Closes idle connections above the minimum once they have been idle for idle_timeout.
  void reap_loop() {
    auto period = std::clamp<std::chrono::milliseconds>(settings.idle_timeout / 4,
                                                         std::chrono::milliseconds(50),
                                                         std::chrono::seconds(5));
    std::unique_lock lock(mutex);
    while (!stopping) {
      reaper_wake.wait_for(lock, period);
      if (stopping) break;
      std::vector<Connection> closing;
      auto expired_before = Clock::now() - settings.idle_timeout;
      // Oldest first: connections are lent from the back.
      while (!idle.empty() && total > settings.min_connections &&
             idle.front().since <= expired_before) {
        closing.push_back(std::move(idle.front().connection));
        idle.pop_front();
        --total;
      }
      if (!closing.empty()) close_later(std::move(closing));
    }
  }

  PgPoolSettings settings;
  std::string conninfo;
  std::shared_ptr<core::runtime::BlockingPool> blocking;

  mutable std::mutex mutex;
  std::deque<Idle> idle;
  std::size_t total = 0;  // open or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool stopping = false;
  std::condition_variable reaper_wake;
  std::thread reaper;
};

namespace {

// A connection lent to one caller; it goes back to the pool (or away, when broken) at the end.
struct Lease {
  Lease(std::shared_ptr<PgPool::State> s, Connection c) : state(std::move(s)), connection(std::move(c)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (state && connection) state->give_back(std::move(connection), broken);
  }
  std::shared_ptr<PgPool::State> state;
  Connection connection;
  bool broken = false;
};

asio::awaitable<Result<Lease, DbError>> acquire(std::shared_ptr<PgPool::State> s,
                                                Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::vector<Connection> dead;
    std::lock_guard lock(s->mutex);
    while (!s->idle.empty()) {
      auto c = std::move(s->idle.back().connection);
      s->idle.pop_back();
      if (looks_alive(*c)) {
        if (!dead.empty()) {
          s->total -= dead.size();
          s->close_later(std::move(dead));
        }
        co_return Lease(s, std::move(c));
      }
      dead.push_back(std::move(c));
    }
    if (!dead.empty()) {
      s->total -= dead.size();
      s->close_later(std::move(dead));
    }
    if (s->total < s->settings.max_connections) {
      ++s->total;  // this slot is ours: open a connection below
    } else {
      waiter = std::make_shared<Waiter>(executor);
      s->waiters.push_back(waiter);
    }
  }

  if (waiter) {
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    co_await (waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    Waiter::State got;
    {
      std::lock_guard lock(s->mutex);
      got = waiter->state;
      waiter->state = Waiter::State::Gone;
      if (got == Waiter::State::Waiting) {
        std::erase(s->waiters, waiter);
      }
    }
    if (got == Waiter::State::GotConnection) co_return Lease(s, std::move(waiter->connection));
    if (got == Waiter::State::Waiting) {
      if (Clock::now() < deadline) co_return unexpected(pool_error("PostgreSQL connection wait was cancelled"));
      auto secs = std::chrono::duration<double>(s->settings.connect_timeout).count();
      co_return unexpected(pool_error(fmt::format(
          "timed out after {}s waiting for a PostgreSQL connection (all {} connections are in use)",
          secs, s->settings.max_connections)));
    }
    // GotSlot: a connection went away and its slot is ours to open one in.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      s->release_slot();
      co_return unexpected(pool_error("PostgreSQL connection wait was cancelled"));
    }
  }

  auto opened = co_await core::runtime::run_blocking(*s->blocking,
                                                     [&] { return connect(s->conninfo); });
  if (!opened) {
    s->release_slot();
    co_return unexpected(pool_error(opened.error()));
  }
  co_return Lease(s, std::move(*opened));
}

}  // namespace

const PgPoolSettings& PgPool::settings() const noexcept { return state_->settings; }

PgPool::Stats PgPool::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->total, state_->idle.size(), state_->waiters.size()};
}

asio::awaitable<std::optional<DbError>> PgPool::run(bool transactional,
                                                    std::function<bool(Tx&)> body) const {
  auto s = state_;
  const auto deadline = Clock::now() + s->settings.connect_timeout;
  // A connection found dead at BEGIN is replaced; nothing of the caller's has run on it yet.
  const std::uint32_t attempts = s->settings.max_connections + 1;
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Checked before each wait: a cancelled caller gets an error value, not an exception.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return pool_error("PostgreSQL call was cancelled");
    }
    auto lease = co_await acquire(s, deadline);
    if (!lease) co_return lease.error();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return pool_error("PostgreSQL call was cancelled");
    }

    enum class Outcome { Done, Retry };
    std::optional<DbError> failure;
    auto outcome = co_await core::runtime::run_blocking(
        *s->blocking, [&](std::stop_token stop) -> Outcome {
          auto& conn = *lease->connection;
          auto fail = [&](const std::exception& e) {
            if (is_broken(e)) lease->broken = true;
            failure = from_pqxx(e);
          };
          if (!transactional) {
            try {
              pqxx::nontransaction work(conn);
              Tx::Backend backend{work, false};
              Tx tx(backend);
              body(tx);
              if (backend.broken) lease->broken = true;
            } catch (const std::exception& e) {
              fail(e);
            } catch (...) {
              failure = pool_error("unknown exception in a PostgreSQL call");
            }
            return Outcome::Done;
          }

          std::optional<pqxx::work> work;
          try {
            work.emplace(conn);
          } catch (const std::exception& e) {
            fail(e);
            if (lease->broken && attempt < attempts) return Outcome::Retry;
            return Outcome::Done;
          }
          Tx::Backend backend{*work, true};
          Tx tx(backend);
          bool commit = false;
          try {
            commit = body(tx);
          } catch (const std::exception& e) {
            fail(e);
          } catch (...) {
            failure = pool_error("unknown exception in a PostgreSQL transaction");
          }
          if (backend.broken) lease->broken = true;
          if (commit && stop.stop_requested()) {
            commit = false;
            failure = pool_error("PostgreSQL transaction was cancelled and rolled back");
          }
          try {
            if (commit) {
              work->commit();
            } else {
              work->abort();
            }
          } catch (const std::exception& e) {
            if (is_broken(e)) lease->broken = true;
            if (commit) failure = from_pqxx(e);
          }
          return Outcome::Done;
        });
    if (outcome == Outcome::Retry) continue;
    co_return failure;
  }
}

asio::awaitable<Result<PgPool, std::string>> open_pg_pool(
    PgPoolSettings settings, std::shared_ptr<core::runtime::BlockingPool> blocking) {
  if (settings.max_connections == 0) co_return unexpected(std::string("max_connections is 0"));
  auto state = std::make_shared<PgPool::State>(std::move(settings), std::move(blocking));
  // At least one connection, so that an unreachable server fails the open and not a later call.
  const std::uint32_t eager = std::clamp<std::uint32_t>(state->settings.min_connections, 1,
                                                        state->settings.max_connections);
  for (std::uint32_t i = 0; i < eager; ++i) {
    auto opened = co_await core::runtime::run_blocking(*state->blocking,
                                                       [&] { return connect(state->conninfo); });
    if (!opened) co_return unexpected(opened.error());
    std::lock_guard lock(state->mutex);
    ++state->total;
    state->idle.push_back({std::move(*opened), Clock::now()});
  }
  state->start_reaper();
  co_return PgPool(std::move(state));
}

asio::awaitable<Result<PgPool, std::string>> open_pg_pool(PgPoolSettings settings) {
  auto threads = settings.max_connections;
  co_return co_await open_pg_pool(std::move(settings), core::runtime::make_blocking_pool(threads));
}

}  // namespace ndd::db
