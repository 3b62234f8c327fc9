/*
 * Lends SQLite connections to coroutines and runs their SQL on a blocking pool, so an event loop
 * does not wait on the database. open_sqlite_pool parses the URL and opens the first connection;
 * acquire then hands out an idle one, opens another or queues the caller. When a lease is
 * destroyed, give_back returns its handle and wakes the longest-waiting caller. Pool copies and
 * leases share one PoolState, whose mutex guards the idle list, the slot count and the waiters.
 */
#include "db/sqlite/pool.hpp"
#include "db/tx.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <stop_token>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace ndd::db::sqlite {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

struct Handle {
  std::unique_ptr<SQLite::Database> db;
  bool broken = false;  // left inside a transaction it could not end: closed, not reused
};

SQLite::Database& database(Handle& handle) { return *handle.db; }

// A coroutine waiting for a connection to come back; woken by cancelling its timer on its own
// executor.
struct Waiter {
  // Shared with the posted cancel, which may run after the waiting coroutine has finished.
  std::shared_ptr<asio::steady_timer> timer;
  // Guarded by the pool mutex. Set by the give-back that picks this waiter or by the waiter itself
  // once its wait ends, whichever comes first.
  bool woken = false;
};

struct PoolState {
  // The blocking pool is sized from the settings member, since s has been moved from; settings
  // must therefore stay declared before blocking.
  PoolState(SqlitePoolSettings s, SqliteTarget t)
      : settings(std::move(s)),
        target(std::move(t)),
        blocking(core::runtime::make_blocking_pool(std::max<std::uint32_t>(settings.max_connections, 1))) {}

  SqlitePoolSettings settings;
  SqliteTarget target;
  std::shared_ptr<core::runtime::BlockingPool> blocking;

  std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle;
  // Slots taken: idle, leased and still being opened. It stays at or below max_connections.
  std::size_t total = 0;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Opens one connection on the calling (blocking) thread, busy time-out first.
  Result<std::unique_ptr<Handle>, DbError> open_handle() const {
    try {
      auto h = std::make_unique<Handle>();
      h->db = std::make_unique<SQLite::Database>(target.path, target.flags);
      // The setter takes an int, so a longer time-out is capped: 3000000000 ms becomes 2147483647
      // ms.
      h->db->setBusyTimeout(static_cast<int>(
          std::min<std::int64_t>(settings.busy_timeout.count(), std::numeric_limits<int>::max())));
      return h;
    } catch (const std::exception& e) {
      return unexpected(from_sqlite(e));
    }
  }

  // A null handle gives up its slot instead of returning a connection. Either way one waiter is
  // woken, since it can now take the idle handle or open its own.
  void give_back(std::unique_ptr<Handle> h) {
    if (h && h->broken) h.reset();  // closed here, before the slot is offered again
    std::lock_guard lock(mutex);
    if (h) {
      idle.push_back(std::move(h));
    } else {
      --total;  // a slot whose open failed, or a connection closed
    }
    wake_one_locked();
  }

  // The caller must hold the mutex. Entries already marked woken are dropped, so a wake-up is not
  // spent on a waiter that has stopped waiting.
  void wake_one_locked() {
    while (!waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      if (w->woken) continue;
      w->woken = true;
      // Posted because a timer is not thread-safe and a give-back may come from another thread.
      asio::post(w->timer->get_executor(), [t = w->timer] { t->cancel(); });
      return;
    }
  }
};

// Call only from inside a catch block: the bare rethrow terminates the program when no exception
// is being handled. The handler for std::exception must stay below the more specific ones, or it
// would swallow the DbError they carry.
DbError current_exception_error() {
  try {
    throw;
  } catch (const std::bad_expected_access<DbError>& e) {
    // Someone read .value() of a failed result: its own DbError.
    return e.error();
  } catch (const DecodeError& e) {
    return e.error();
  } catch (const std::exception& e) {
    return from_sqlite(e);
  } catch (...) {
    return DbError::other("unknown exception in a SQLite call");
  }
}

}  // namespace detail

DbError from_sqlite(const std::exception& e) {
  DbError out;
  out.message = e.what();
  if (const auto* se = dynamic_cast<const SQLite::Exception*>(&e)) {
    const int ext = se->getExtendedErrorCode();
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
      out.sqlstate = std::string(kSqlstateUniqueViolation);
    }
    // Only a positive code comes from SQLite itself; other failures keep their bare message. A
    // unique violation reads as "error returned from database: (2067) UNIQUE constraint failed:
    // t.id".
    if (se->getErrorCode() > 0) {
      out.display = fmt::format("error returned from database: ({}) {}", ext, out.message);
      return out;
    }
  }
  out.display = out.message;
  return out;
}

Result<SqliteTarget, std::string> parse_sqlite_url(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("sqlite://")) {
    rest.remove_prefix(9);
  } else if (rest.starts_with("sqlite:")) {
    rest.remove_prefix(7);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  SqliteTarget t;
  t.path = std::string(rest);
  t.flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
  // Parameters are read left to right and the last mode wins, so mode=ro&mode=rw opens read-write.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key != "mode") continue;  // other parameters are the driver's defaults
    if (value == "ro") {
      t.flags = SQLite::OPEN_READONLY;
    } else if (value == "rw") {
      t.flags = SQLite::OPEN_READWRITE;
    } else if (value == "rwc") {
      t.flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
    } else if (value == "memory") {
      t.flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_MEMORY;
    } else {
      return unexpected(fmt::format("unknown value \"{}\" for `mode`", value));
    }
  }
  // Applies to mode=memory as well, which also needs a name in the path.
  if (t.path.empty()) return unexpected(std::string("no database file path in the URL"));
  return t;
}

// --- SqliteConnection -------------------------------------------------------------------------

SqliteConnection::SqliteConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Handle> handle)
    : pool_(std::move(pool)), handle_(std::move(handle)) {}
// The source is left with null pointers, so its destructor gives nothing back.
SqliteConnection::SqliteConnection(SqliteConnection&&) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    // The lease held so far goes back first, while pool_ still names the pool it came from.
    if (pool_ && handle_) pool_->give_back(std::move(handle_));
    pool_ = std::move(other.pool_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}
SqliteConnection::~SqliteConnection() {
  if (pool_ && handle_) pool_->give_back(std::move(handle_));
}

core::runtime::BlockingPool& SqliteConnection::blocking() { return *pool_->blocking; }

asio::awaitable<std::optional<DbError>> SqliteConnection::run_transaction(
    std::function<bool(SQLite::Database&)> body) {
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return DbError::other("SQLite call was cancelled");
  }
  auto& handle = *handle_;
  co_return co_await core::runtime::run_blocking(
      blocking(), [&](std::stop_token stop) -> std::optional<DbError> {
        auto& db = *handle.db;
        // The stop may have come while this job was queued; nothing has begun yet, so there is
        // nothing to roll back.
        if (stop.stop_requested()) return DbError::other("SQLite call was cancelled");
        try {
          db.exec("BEGIN IMMEDIATE");
        } catch (...) {
          return detail::current_exception_error();
        }
        std::optional<DbError> failure;
        bool commit = false;
        {
          // From the caller's event-loop thread: sqlite3_interrupt only sets a flag.
          std::stop_callback on_stop(stop, [&] { sqlite3_interrupt(db.getHandle()); });
          // The stop callback lives only for this block. Its destructor waits for a callback in
          // progress, so an interrupt cannot land on the COMMIT or ROLLBACK below.
          try {
            commit = body(db);
          } catch (...) {
            failure = detail::current_exception_error();
          }
        }
        // Whatever the body made of an interrupted statement, the caller is gone.
        if (stop.stop_requested()) {
          commit = false;
          failure = DbError::other("SQLite transaction was cancelled and rolled back");
        }
        // A stop that arrives after the check above no longer counts: the commit goes ahead and
        // its outcome is reported.
        if (commit) {
          try {
            db.exec("COMMIT");
            return std::nullopt;
          } catch (...) {
            failure = detail::current_exception_error();
          }
        }
        // A failed statement may have ended the transaction already.
        if (!sqlite3_get_autocommit(db.getHandle())) {
          // Autocommit is off while a transaction is open, for example after a COMMIT that failed
          // because the database was busy.
          try {
            db.exec("ROLLBACK");
          } catch (...) {
          }
          if (!sqlite3_get_autocommit(db.getHandle())) handle.broken = true;
        }
        // Empty when the body returned false: the work is rolled back, and tx returns the error
        // the body produced.
        return failure;
      });
}

asio::awaitable<Result<void, DbError>> SqliteConnection::execute(std::string sql) {
  co_return co_await run([&](SQLite::Database& db) -> Result<void, DbError> {
    db.exec(sql);
    return {};
  });
}

// --- SqlitePool -------------------------------------------------------------------------------

const SqlitePoolSettings& SqlitePool::settings() const noexcept { return state_->settings; }

std::size_t SqlitePool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

asio::awaitable<Result<SqliteConnection, DbError>> SqlitePool::acquire() const {
  auto s = state_;
  // Fixed once, so repeated rounds of the loop do not extend the wait.
  const auto deadline = Clock::now() + s->settings.acquire_timeout;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Checked before each wait: a cancelled caller gets an error value, not an exception.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return unexpected(DbError::other("SQLite connection wait was cancelled"));
    }
    std::unique_ptr<detail::Handle> handle;
    bool open_new = false;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(s->mutex);
      if (!s->idle.empty()) {
        // The handle returned last is taken first.
        handle = std::move(s->idle.back());
        s->idle.pop_back();
      } else if (s->total < s->settings.max_connections) {
        // The slot is reserved under the lock, before the slow open. With 4 of 5 slots taken, the
        // first of two callers makes it 5 and the second has to wait.
        ++s->total;
        open_new = true;
      } else if (Clock::now() < deadline) {
        waiter = std::make_shared<detail::Waiter>();
        waiter->timer = std::make_shared<asio::steady_timer>(executor);
        waiter->timer->expires_at(deadline);
        // Queued under the same lock that found no connection, so a give-back in between cannot be
        // missed.
        s->waiters.push_back(waiter);
      }
    }
    if (handle) co_return SqliteConnection(s, std::move(handle));
    if (open_new) {
      auto opened = co_await core::runtime::run_blocking(*s->blocking, [&] { return s->open_handle(); });
      if (!opened) {
        // Frees the reserved slot and lets a waiter try an open of its own.
        s->give_back(nullptr);
        co_return unexpected(opened.error());
      }
      co_return SqliteConnection(s, std::move(*opened));
    }
    // No handle, no slot and no waiter means the deadline has passed.
    if (!waiter) break;
    boost::system::error_code ec;
    // Expiry and cancellation both end the wait here; the error code is ignored and the woken flag
    // tells them apart.
    co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool woken = false;
    {
      std::lock_guard lock(s->mutex);
      woken = waiter->woken;
      waiter->woken = true;  // a later give-back wakes someone else
      // Needed after an expiry; a waiter that was woken has already been taken off the list.
      s->waiters.remove(waiter);
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // The wake-up, if there was one, goes to the next waiter.
      if (woken) {
        std::lock_guard lock(s->mutex);
        s->wake_one_locked();
      }
      continue;
    }
    // A woken caller looks again even at the deadline. Another caller may have taken the handle
    // first, in which case it waits for the time left or fails.
    if (!woken && Clock::now() >= deadline) break;
  }
  co_return unexpected(DbError::other("pool timed out while waiting for an open connection"));
}

asio::awaitable<Result<void, DbError>> SqlitePool::execute(std::string sql) const {
  co_return co_await with_connection([&](SQLite::Database& db) -> Result<void, DbError> {
    db.exec(sql);
    return {};
  });
}

asio::awaitable<Result<SqlitePool, std::string>> open_sqlite_pool(SqlitePoolSettings settings) {
  // With no slots, acquire could never succeed.
  if (settings.max_connections == 0) co_return unexpected(std::string("max_connections is 0"));
  auto target = parse_sqlite_url(settings.url);
  if (!target) co_return unexpected(target.error());
  auto state = std::make_shared<detail::PoolState>(std::move(settings), std::move(*target));
  auto first = co_await core::runtime::run_blocking(*state->blocking, [&] { return state->open_handle(); });
  if (!first) co_return unexpected(first.error().display);
  {
    std::lock_guard lock(state->mutex);
    // Counted only once the open has succeeded, and nobody else holds the state yet.
    ++state->total;
    state->idle.push_back(std::move(*first));
  }
  co_return SqlitePool(std::move(state));
}

}  // namespace ndd::db::sqlite
