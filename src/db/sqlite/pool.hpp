// A small pool of SQLite connections for the local store database. Every SQLite call runs on a
// blocking pool; callers await the outcome. Each connection gets its busy time-out as it opens,
// so no handle ever fails at once on a database another handle or process has locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/error.hpp"

namespace SQLite {
class Database;
}

namespace ndd::db::sqlite {

struct SqlitePoolSettings {
  // "sqlite://<path>[?mode=ro|rw|rwc|memory]", "sqlite:<path>[?…]" or a bare file path.
  std::string url;
  std::uint32_t max_connections = 5;
  // Longest wait of a caller for a free connection.
  std::chrono::milliseconds acquire_timeout{5000};
  // SQLite's busy time-out, set on every connection as it opens.
  std::chrono::milliseconds busy_timeout{5000};
};

// What a URL opens: the file path and the SQLite open flags of its mode.
struct SqliteTarget {
  std::string path;
  int flags = 0;
};
// Without a mode the file is opened read-write and created when missing (as mode=rwc).
Result<SqliteTarget, std::string> parse_sqlite_url(std::string_view url);

// A SQLite failure as a DbError; a unique or primary-key violation carries SQLSTATE 23505 so that
// is_unique_violation() reads the same for both databases.
DbError from_sqlite(const std::exception& e);

namespace detail {
struct PoolState;
struct Handle;
// Runs fn with the lease's database, turning exceptions into DbError.
DbError current_exception_error();
SQLite::Database& database(Handle& handle);
}  // namespace detail

// One leased connection; it goes back to the pool when the lease goes. Move-only; use it from
// one coroutine at a time.
class SqliteConnection {
 public:
  SqliteConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Handle> handle);
  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;
  ~SqliteConnection();

  // Runs fn(SQLite::Database&) -> Result<T, DbError> on the blocking pool; a thrown
  // SQLite::Exception comes back as its DbError.
  template <class F>
  auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    using R = std::invoke_result_t<F&, SQLite::Database&>;
    return [](SqliteConnection& self, F fn) -> boost::asio::awaitable<R> {
      co_return co_await core::runtime::run_blocking(self.blocking(), [&]() -> R {
        try {
          return fn(detail::database(*self.handle_));
        } catch (...) {
          return R(std::unexpect, typename R::error_type(detail::current_exception_error()));
        }
      });
    }(*this, std::move(fn));
  }

  // Runs fn(SQLite::Database&) -> Result<T, E> inside BEGIN IMMEDIATE … COMMIT, as
  // SqlitePool::tx does, on this connection.
  template <class F>
  auto tx(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    using R = std::invoke_result_t<F&, SQLite::Database&>;
    return [](SqliteConnection& self, F fn) -> boost::asio::awaitable<R> {
      std::optional<R> out;
      auto failure = co_await self.run_transaction([&](SQLite::Database& db) {
        out.emplace(fn(db));
        return out->has_value();
      });
      if (failure) co_return R(std::unexpect, typename R::error_type(std::move(*failure)));
      co_return std::move(*out);
    }(*this, std::move(fn));
  }

  // One statement (or several, run in turn) without parameters.
  boost::asio::awaitable<Result<void, DbError>> execute(std::string sql);

 private:
  // Runs body between BEGIN IMMEDIATE and COMMIT (or ROLLBACK when body returns false, throws
  // or the caller is cancelled); the error of the transaction, if any.
  boost::asio::awaitable<std::optional<DbError>> run_transaction(
      std::function<bool(SQLite::Database&)> body);
  core::runtime::BlockingPool& blocking();
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Handle> handle_;
};

// A handle to one pool: copies share it; connections close when the last copy and lease go.
class SqlitePool {
 public:
  explicit SqlitePool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

  // A free connection, a new one while fewer than max_connections are open, or the first one
  // given back within acquire_timeout; otherwise a time-out error (or a cancellation error when
  // the caller is cancelled meanwhile).
  boost::asio::awaitable<Result<SqliteConnection, DbError>> acquire() const;

  // Runs fn(SQLite::Database&) -> Result<T, DbError> on a leased connection.
  template <class F>
  auto with_connection(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    using R = std::invoke_result_t<F&, SQLite::Database&>;
    return [](SqlitePool self, F fn) -> boost::asio::awaitable<R> {
      auto conn = co_await self.acquire();
      if (!conn) co_return R(std::unexpect, typename R::error_type(std::move(conn.error())));
      co_return co_await conn->run(std::move(fn));
    }(*this, std::move(fn));
  }

  // Runs fn(SQLite::Database&) -> Result<T, E> inside a transaction on a leased connection (E is
  // DbError or constructible from it). BEGIN IMMEDIATE takes the write lock first, so concurrent
  // transactions on one file wait for each other (up to busy_timeout) instead of failing at
  // their first write. The transaction commits when fn returns a value and rolls back when it
  // returns an error, throws (a SQLite::Exception as its DbError, a
  // std::bad_expected_access<DbError> as that DbError), or the caller is cancelled before the
  // commit; a cancelled caller's running statement is interrupted. A failure of the pool, BEGIN
  // or COMMIT comes back as E. fn runs on a blocking-pool thread and may use references into
  // the calling coroutine: the call completes only after fn has returned.
  template <class F>
  auto tx(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    using R = std::invoke_result_t<F&, SQLite::Database&>;
    return [](SqlitePool self, F fn) -> boost::asio::awaitable<R> {
      auto conn = co_await self.acquire();
      if (!conn) co_return R(std::unexpect, typename R::error_type(std::move(conn.error())));
      co_return co_await conn->tx(std::move(fn));
    }(*this, std::move(fn));
  }

  // One unprepared statement on whichever connection the pool hands out.
  boost::asio::awaitable<Result<void, DbError>> execute(std::string sql) const;

  // False for a handle made without a pool (SqlitePool(nullptr)): a database that was not opened.
  bool is_open() const noexcept { return state_ != nullptr; }
  const SqlitePoolSettings& settings() const noexcept;
  // Connections open now, lent out or idle.
  std::size_t open_connections() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// Opens the pool and its first connection, so that a file that cannot be opened fails here.
boost::asio::awaitable<Result<SqlitePool, std::string>> open_sqlite_pool(SqlitePoolSettings settings);

}  // namespace ndd::db::sqlite
