#include "db/pool.hpp"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pqxx/pqxx>

#include "core/runtime/run_blocking.hpp"
#include "db/pq_failure.hpp"
#include "db/statement_cache.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// A pooled connection with the statements it has prepared on its server.
struct PooledConnection : pqxx::connection {
  using pqxx::connection::connection;
  StatementCache statements;
};
using Connection = std::unique_ptr<PooledConnection>;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::pool";

// libpq grows a connection's buffers to its largest message and never shrinks them: a connection
// that carried a statement or a row above this many bytes is closed when it comes back instead of
// kept, so that the idle connections hold no such buffers (a kept one's stay below twice this).
constexpr std::size_t kKeptMessageBytes = 256 * 1024;

DbError pool_error(std::string text) { return DbError::other(std::move(text)); }

// No connection to be had (the server away, or every connection busy past the wait): a failure of
// the infrastructure, which callers may tell from a refused statement by its kind.
DbError acquire_error(std::string text) {
  auto e = DbError::other(std::move(text));
  e.kind = DbErrorKind::ConnectionAcquire;
  return e;
}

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
    return std::make_unique<PooledConnection>(conninfo);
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

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  enum class State { Waiting, GotConnection, GotSlot, Gone };
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  State state = State::Waiting;  // guarded by the pool's mutex
  Connection connection;
};

// Sends libpq cancel requests for calls whose caller was cancelled or whose deadline passed,
// from a thread of its own: a cancel request opens a connection to the server, which neither
// an event-loop thread nor the blocked pool thread may wait for.
class Canceller {
 public:
  // One running call: registered while its body may run statements on `connection`.
  struct Watch {
    pqxx::connection* connection;
    Tx::Interrupt* interrupt;
    bool settled = false;    // the interrupt was seen: a cancel request sent or not needed
    bool sent = false;       // a cancel request was sent (or is being sent) for this call
    bool in_flight = false;  // ... and has not come back yet
  };

  Canceller() : thread_([this] { loop(); }) {}
  ~Canceller() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void add(Watch& w) {
    {
      std::lock_guard lock(mutex_);
      watches_.push_back(&w);
    }
    // Only a deadline changes how long the thread may sleep; a cancellation pokes it.
    if (w.interrupt->deadline) wake_.notify_all();
  }

  // Called after an interrupt's reason was set; cheap enough for an event-loop thread.
  void poke() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

  // Unregisters the call once no cancel request of its is on its way, so that a later user of
  // the connection can never be hit by it. Returns whether one was sent.
  bool remove(Watch& w) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !w.in_flight; });
    std::erase(watches_, &w);
    return w.sent;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Watch* due = nullptr;
      std::optional<Clock::time_point> next;
      for (auto* w : watches_) {
        if (w->settled) continue;
        if (w->interrupt->check() != Tx::Interrupt::kNone) {
          w->settled = true;
          // Between statements the body sends no further one (Tx checks the reason after
          // marking itself in a statement), so there is nothing to cancel.
          if (!w->interrupt->in_statement.load()) continue;
          due = w;
          break;
        }
        if (auto d = w->interrupt->deadline; d && (!next || *d < *next)) next = d;
      }
      if (!due) {
        if (next) {
          wake_.wait_until(lock, *next);
        } else {
          wake_.wait(lock);
        }
        continue;
      }
      due->sent = true;
      due->in_flight = true;
      auto* connection = due->connection;
      const bool deadline = due->interrupt->check() == Tx::Interrupt::kDeadline;
      lock.unlock();
      NLOG_WARN(kLogTarget, "Cancelling a running PostgreSQL statement: {}",
                deadline ? "the call passed its deadline" : "the caller was cancelled");
      try {
        connection->cancel_query();
      } catch (const std::exception& e) {
        NLOG_WARN(kLogTarget, "PostgreSQL cancel request failed: {}", trimmed(e.what()));
      }
      lock.lock();
      due->in_flight = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Watch*> watches_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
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
        wake(std::move(woken));
      } else {
        --total;
      }
    }
  }

  // Closes the connection and frees its slot.
  void discard(Connection c) {
    std::vector<Connection> closing;
    closing.push_back(std::move(c));
    close_later(std::move(closing));
    release_slot();
  }

  void give_back(Connection c, bool broken, bool retire) {
    if (broken || !c->is_open()) {
      NLOG_WARN(kLogTarget, "Discarding a broken PostgreSQL connection");
      discard(std::move(c));
      return;
    }
    if (retire) {
      discard(std::move(c));
      return;
    }
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      woken = next_waiter();
      if (woken) {
        woken->state = Waiter::State::GotConnection;
        woken->connection = std::move(c);
        wake(std::move(woken));
      } else {
        idle.push_back({std::move(c), Clock::now()});
      }
    }
  }

  // Under the mutex, which the woken caller takes before it goes on: so the caller, not the one
  // who wakes it, lets go of the waiter last. Its channel belongs to the caller's event loop,
  // which may be gone once the caller has its connection; the wake-up is posted, never run here.
  static void wake(std::shared_ptr<Waiter> woken) { woken->wake.try_send(boost::system::error_code{}); }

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
  Canceller canceller;
};

namespace {

// A connection lent to one caller; it goes back to the pool (or away, when broken) at the end.
struct Lease {
  Lease(std::shared_ptr<PgPool::State> s, Connection c) : state(std::move(s)), connection(std::move(c)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (state && connection) state->give_back(std::move(connection), broken, retire);
  }
  std::shared_ptr<PgPool::State> state;
  Connection connection;
  bool broken = false;
  bool retire = false;  // it carried a message over kKeptMessageBytes: closed, not kept
};

// Waits at most connect_timeout for a connection, and not past the call's own deadline.
asio::awaitable<Result<Lease, DbError>> acquire(std::shared_ptr<PgPool::State> s,
                                                std::optional<Clock::time_point> call_deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + s->settings.connect_timeout;
  const bool call_deadline_first = call_deadline && *call_deadline <= deadline;
  if (call_deadline_first) deadline = *call_deadline;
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
      if (call_deadline_first) {
        co_return unexpected(detail::interrupted_error(Tx::Interrupt::kDeadline, false, true, false));
      }
      auto secs = std::chrono::duration<double>(s->settings.connect_timeout).count();
      co_return unexpected(acquire_error(fmt::format(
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
    co_return unexpected(acquire_error(opened.error()));
  }
  co_return Lease(s, std::move(*opened));
}

}  // namespace

const PgPoolSettings& PgPool::settings() const noexcept { return state_->settings; }

PgPool::Stats PgPool::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->total, state_->idle.size(), state_->waiters.size()};
}

namespace {

constexpr std::string_view kSetStatementTimeout = "SELECT set_config('statement_timeout', $1, true)";
constexpr std::string_view kSetLockTimeout = "SELECT set_config('lock_timeout', $1, true)";
constexpr std::string_view kSetBothTimeouts =
    "SELECT set_config('statement_timeout', $1, true), set_config('lock_timeout', $2, true)";
// Back to the configured lock_timeout once the advisory lock is held under the pool's bound.
constexpr std::string_view kResetLockTimeout = "SET LOCAL lock_timeout TO DEFAULT";
constexpr std::string_view kProbe = "SELECT 1";

// PostgreSQL reads 0 as "no limit"; a bound is at least 1ms.
std::int64_t bound_ms(std::chrono::milliseconds d) { return std::max<std::int64_t>(1, d.count()); }

std::unique_ptr<pqxx::transaction_base> begin(pqxx::connection& c, Isolation isolation) {
  switch (isolation) {
    case Isolation::RepeatableRead:
      return std::make_unique<pqxx::transaction<pqxx::repeatable_read>>(c);
    case Isolation::Serializable:
      return std::make_unique<pqxx::transaction<pqxx::serializable>>(c);
    case Isolation::ReadCommitted:
      break;
  }
  return std::make_unique<pqxx::work>(c);
}

// The options' time limits and the advisory lock, before the body runs.
Result<void, DbError> prepare(Tx& tx, const PgPoolSettings& settings, const TxOptions& options,
                              std::optional<std::int64_t> advisory_key) {
  auto lock_timeout = options.lock_timeout;
  const bool lock_bound_only = advisory_key && !lock_timeout;
  if (lock_bound_only) lock_timeout = settings.connect_timeout;
  Result<Rows, DbError> set = Rows();
  if (options.statement_timeout && lock_timeout) {
    set = tx.exec(kSetBothTimeouts, std::to_string(bound_ms(*options.statement_timeout)),
                  std::to_string(bound_ms(*lock_timeout)));
  } else if (options.statement_timeout) {
    set = tx.exec(kSetStatementTimeout, std::to_string(bound_ms(*options.statement_timeout)));
  } else if (lock_timeout) {
    set = tx.exec(kSetLockTimeout, std::to_string(bound_ms(*lock_timeout)));
  }
  if (!set) return unexpected(set.error());
  if (!advisory_key) return {};
  if (auto locked = tx.advisory_xact_lock(*advisory_key); !locked) {
    if (!locked.error().is_lock_not_available()) return unexpected(locked.error());
    auto error = DbError::other(fmt::format("PostgreSQL advisory lock was not granted within {}ms",
                                            bound_ms(*lock_timeout)));
    error.sqlstate = std::string(kSqlstateLockNotAvailable);
    return unexpected(std::move(error));
  }
  if (lock_bound_only) {
    if (auto reset = tx.exec(kResetLockTimeout); !reset) return unexpected(reset.error());
  }
  return {};
}

struct Attempt {
  // Replace: the connection was found dead at BEGIN, before anything of the caller's ran.
  enum class Outcome { Done, Replace } outcome = Outcome::Done;
  std::optional<DbError> failure;
  // "40001" or "40P01" when the attempt rolled back over a conflict and may run again.
  std::string_view conflict;
};

// One run of the body on a leased connection, on a blocking-pool thread.
Attempt run_attempt(PgPool::State& s, Lease& lease, bool transactional, const TxOptions& options,
                    std::optional<std::int64_t> advisory_key, detail::TxBody& body,
                    std::stop_token stop, bool may_replace) {
  Attempt out;
  auto& conn = *lease.connection;
  auto fail = [&](const std::exception& e) {
    if (is_broken(e)) lease.broken = true;
    out.failure = from_pqxx(e);
  };
  Tx::Interrupt interrupt;
  interrupt.deadline = options.deadline;
  Canceller::Watch watch{&conn, &interrupt};
  s.canceller.add(watch);

  std::unique_ptr<pqxx::transaction_base> work;
  std::optional<Tx::Backend> backend;
  bool body_started = false;
  bool commit = false;
  {
    // Runs on the caller's event-loop thread when the caller is cancelled.
    std::stop_callback on_stop(stop, [&] {
      interrupt.cancel();
      s.canceller.poke();
    });
    if (interrupt.check() == Tx::Interrupt::kNone) {
      try {
        if (transactional) {
          work = begin(conn, options.isolation);
        } else {
          work = std::make_unique<pqxx::nontransaction>(conn);
        }
      } catch (const std::exception& e) {
        fail(e);
        if (lease.broken && may_replace) out.outcome = Attempt::Outcome::Replace;
      }
    }
    if (work) {
      backend.emplace(Tx::Backend{*work, transactional});
      backend->interrupt = &interrupt;
      backend->statements = &lease.connection->statements;
      Tx tx(*backend);
      auto prepared = transactional ? prepare(tx, s.settings, options, advisory_key)
                                    : Result<void, DbError>();
      if (!prepared) {
        out.failure = std::move(prepared.error());
      } else {
        body_started = true;
        try {
          commit = body.run_once(tx);
        } catch (const std::bad_expected_access<DbError>& e) {
          // Someone read .value() of a failed statement: its DbError, SQLSTATE and all.
          out.failure = e.error();
        } catch (const DecodeError& e) {
          out.failure = e.error();
        } catch (const std::exception& e) {
          fail(e);
        } catch (...) {
          out.failure = pool_error(transactional ? "unknown exception in a PostgreSQL transaction"
                                                 : "unknown exception in a PostgreSQL call");
        }
      }
      if (backend->broken) lease.broken = true;
      if (backend->largest_message > kKeptMessageBytes) lease.retire = true;
    }
  }
  const bool cancel_sent = s.canceller.remove(watch);

  // Checked once more: a deadline that passed after the last statement still stops the commit.
  if (auto reason = interrupt.check(); reason != Tx::Interrupt::kNone) {
    commit = false;
    out.failure = detail::interrupted_error(reason, body_started, transactional,
                                            backend && backend->cancelled_on_server);
  } else if (transactional && commit && backend && backend->failed) {
    // The body went on after a failed statement: COMMIT would only roll the transaction back.
    commit = false;
    out.failure = *backend->failed;
  } else if (backend && !commit) {
    out.conflict = backend->conflict;
  }
  if (work && transactional) {
    try {
      if (commit) {
        work->commit();
      } else {
        work->abort();
      }
    } catch (const std::exception& e) {
      if (is_broken(e)) lease.broken = true;
      if (commit) {
        out.failure = from_pqxx(e);
        if (out.failure->is_serialization_failure()) {
          out.conflict = out.failure->sqlstate == kSqlstateDeadlockDetected ? kSqlstateDeadlockDetected
                                                                            : kSqlstateSerializationFailure;
        }
      }
    }
  }
  work.reset();
  // A connection whose statement was cancelled goes back only when it answers.
  if (cancel_sent && !lease.broken) {
    try {
      pqxx::nontransaction probe(conn);
      probe.exec(std::string(kProbe));
    } catch (const std::exception&) {
      lease.broken = true;
    }
  }
  return out;
}

// A short randomised pause before a retry, longer after each one.
std::chrono::milliseconds retry_pause(std::uint32_t retry) {
  const std::int64_t ceiling = std::min<std::int64_t>(250, std::int64_t{10} << std::min<std::uint32_t>(retry - 1, 5));
  thread_local std::minstd_rand random{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(ceiling / 2, ceiling)(random));
}

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<std::optional<DbError>> PgPool::run(std::shared_ptr<State> s, Call call, detail::TxBody& body) {
  const TxOptions& options = call.options;
  const std::uint32_t replacements = s->settings.max_connections;
  std::uint32_t replaced = 0;
  std::uint32_t retried = 0;
  for (;;) {
    // Checked before each wait: a cancelled caller gets an error value, not an exception.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return detail::interrupted_error(Tx::Interrupt::kCancelled, false, call.transactional, false);
    }
    if (options.deadline && Clock::now() >= *options.deadline) {
      co_return detail::interrupted_error(Tx::Interrupt::kDeadline, false, call.transactional, false);
    }
    Attempt attempt;
    {
      auto lease = co_await acquire(s, options.deadline);
      if (!lease) co_return lease.error();
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return detail::interrupted_error(Tx::Interrupt::kCancelled, false, call.transactional, false);
      }
      const bool may_replace = replaced < replacements;
      attempt = co_await core::runtime::run_blocking(*s->blocking, [&](std::stop_token stop) {
        return run_attempt(*s, *lease, call.transactional, options, call.advisory_key, body,
                           std::move(stop), may_replace);
      });
    }  // the connection goes back before any pause
    if (attempt.outcome == Attempt::Outcome::Replace) {
      ++replaced;
      continue;
    }
    if (attempt.conflict.empty() || retried >= options.retries) co_return attempt.failure;
    ++retried;
    const auto pause = retry_pause(retried);
    if (options.deadline && Clock::now() + pause >= *options.deadline) co_return attempt.failure;
    NLOG_INFO(kLogTarget, "Retrying a PostgreSQL transaction after {} ({}), retry {} of {}",
              attempt.conflict == kSqlstateDeadlockDetected ? "a deadlock" : "a serialization failure",
              attempt.conflict, retried, options.retries);
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return detail::interrupted_error(Tx::Interrupt::kCancelled, false, call.transactional, false);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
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
