// A shared pool of PostgreSQL connections. Every driver call runs on a blocking pool; callers
// await the outcome and their event-loop threads never wait on the database.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db {

struct PgPoolSettings {
  std::string url;  // postgres:// URI or key=value connection string
  std::uint32_t max_connections = 10;
  // Kept open while idle; opened before open_pg_pool returns.
  std::uint32_t min_connections = 0;
  // Longest wait for a connection, whether a new one is opened or a busy one is awaited.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // An idle connection above the minimum is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
};

// A handle to one pool: copies share it, and the last copy closes its connections.
// Statements are never logged by the pool.
class PgPool {
 public:
  struct State;
  explicit PgPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Runs fn(Tx&) -> Result<T, E> inside a transaction on a pooled connection (E is DbError or
  // constructible from it). The transaction commits when fn returns a value and rolls back when
  // it returns an error, throws, or the caller is cancelled before the commit. A failure of the
  // pool or of the commit comes back as E. fn runs on a blocking-pool thread and may use
  // references into the calling coroutine: the call completes only after fn has returned.
  template <class F>
  auto tx(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
    return run_body<std::invoke_result_t<F&, Tx&>>(*this, std::move(fn), true);
  }

  // The same without a transaction: each statement stands alone. For statements that cannot run
  // in a transaction (CREATE DATABASE) and session-level advisory locks (to be released before
  // fn returns, since the connection goes back to the pool).
  template <class F>
  auto with_connection(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
    return run_body<std::invoke_result_t<F&, Tx&>>(*this, std::move(fn), false);
  }

  // Runs fn inside a transaction that first takes the transaction-level advisory lock `key`
  // (released at commit or rollback).
  template <class F>
  auto tx_with_advisory_lock(std::int64_t key, F fn)
      -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
    using R = std::invoke_result_t<F&, Tx&>;
    return tx([key, fn = std::move(fn)](Tx& tx) mutable -> R {
      if (auto locked = tx.advisory_xact_lock(key); !locked) {
        return R(std::unexpect, typename R::error_type(std::move(locked.error())));
      }
      return fn(tx);
    });
  }

  const PgPoolSettings& settings() const noexcept;

  struct Stats {
    std::size_t open = 0;     // connections open or being opened
    std::size_t idle = 0;     // open and not lent out
    std::size_t waiting = 0;  // callers waiting for a connection
  };
  Stats stats() const;

 private:
  // Acquires a connection and runs body on it; body returns whether to commit. The result is
  // the pool's, the driver's or the commit's error, if any.
  boost::asio::awaitable<std::optional<DbError>> run(bool transactional,
                                                     std::function<bool(Tx&)> body) const;

  template <class R, class F>
  static boost::asio::awaitable<R> run_body(PgPool self, F fn, bool transactional) {
    std::optional<R> out;
    auto failure = co_await self.run(transactional, [&](Tx& tx) {
      out.emplace(fn(tx));
      return out->has_value();
    });
    if (failure) co_return R(std::unexpect, typename R::error_type(std::move(*failure)));
    co_return std::move(*out);
  }

  std::shared_ptr<State> state_;
};

// Opens the pool eagerly: returns once min_connections (at least one) are open, or the
// connection error's text. Driver calls run on `blocking`, which should have a thread per
// connection.
boost::asio::awaitable<Result<PgPool, std::string>> open_pg_pool(
    PgPoolSettings settings, std::shared_ptr<core::runtime::BlockingPool> blocking);

// The same with a blocking pool of its own, one thread per connection.
boost::asio::awaitable<Result<PgPool, std::string>> open_pg_pool(PgPoolSettings settings);

}  // namespace ndd::db
