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
#include "db/tx_options.hpp"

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

namespace detail {
// The caller's fn behind one virtual call, so that what the pool runs on a blocking-pool thread
// does not depend on fn's type. run_once returns whether to commit.
struct TxBody {
  virtual ~TxBody() = default;
  virtual bool run_once(Tx& tx) = 0;
};
// ... keeping the result of fn's last run for the caller.
template <class R>
struct TxResult : TxBody {
  std::optional<R> out;
};
template <class R, class F>
struct TxFn final : TxResult<R> {
  explicit TxFn(F&& f) : fn(std::move(f)) {}
  bool run_once(Tx& tx) override {
    this->out.emplace(fn(tx));
    return this->out->has_value();
  }
  F fn;
};
}  // namespace detail

// A handle to one pool: copies share it, and the last copy closes its connections.
// Statements are never logged by the pool.
class PgPool {
 public:
  struct State;
  explicit PgPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Runs fn(Tx&) -> Result<T, E> inside a transaction on a pooled connection (E is DbError or
  // constructible from it). The transaction commits when fn returns a value and rolls back when
  // it returns an error, throws, leaves its last statement failed, or the caller is cancelled
  // before the commit. A failure of the pool, of the commit or of a statement fn swallowed
  // comes back as E; a std::bad_expected_access<DbError> thrown by fn as its DbError. fn runs on
  // a blocking-pool thread and may use references into the calling coroutine: the call
  // completes only after fn has returned.
  //
  // When the caller is cancelled (`co_await (pool.tx(fn) || timer)`) or options.deadline passes
  // while a statement runs, the statement is cancelled on the server, fn's further statements
  // fail without being sent, and the call returns once fn has returned. See TxOptions for the
  // time limits and for running fn again after a serialization failure.
  template <class F>
  auto tx(F fn, TxOptions options = {}) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
    return start<std::invoke_result_t<F&, Tx&>>(std::move(fn), Call{true, std::move(options), std::nullopt});
  }

  // The same without a transaction: each statement stands alone. For statements that cannot run
  // in a transaction (CREATE DATABASE) and session-level advisory locks (to be released before
  // fn returns, since the connection goes back to the pool). A cancelled caller's running
  // statement is cancelled on the server as well.
  // Of the options only the deadline applies (the time limits are transaction settings, and a
  // body without a transaction is not run again).
  template <class F>
  auto with_connection(F fn, TxOptions options = {}) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
    options.statement_timeout.reset();
    options.lock_timeout.reset();
    options.retries = 0;
    return start<std::invoke_result_t<F&, Tx&>>(std::move(fn), Call{false, std::move(options), std::nullopt});
  }

  // Runs fn inside a transaction that first takes the transaction-level advisory lock `key`
  // (released at commit or rollback). The wait for the lock is bounded by options.lock_timeout,
  // or by the pool's connect_timeout when that is unset (fn then runs with the server's
  // lock_timeout again); when the bound passes the call fails with SQLSTATE 55P03 and
  // "PostgreSQL advisory lock was not granted within <n>ms", and fn does not run.
  template <class F>
  auto tx_with_advisory_lock(std::int64_t key, F fn, TxOptions options = {})
      -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
    return start<std::invoke_result_t<F&, Tx&>>(std::move(fn), Call{true, std::move(options), key});
  }

  // False for a handle made without a pool (PgPool(nullptr)): a database that was not opened.
  bool is_open() const noexcept { return state_ != nullptr; }

  const PgPoolSettings& settings() const noexcept;

  struct Stats {
    std::size_t open = 0;     // connections open or being opened
    std::size_t idle = 0;     // open and not lent out
    std::size_t waiting = 0;  // callers waiting for a connection
  };
  Stats stats() const;

 private:
  struct Call {
    bool transactional = true;
    TxOptions options;
    std::optional<std::int64_t> advisory_key;
  };

  // Acquires a connection and runs body on it, again for a retry. The result is the pool's, the
  // driver's, the commit's or the interruption's error; without one, the body's own result of
  // its last run stands. body must outlive the call.
  static boost::asio::awaitable<std::optional<DbError>> run(std::shared_ptr<State> state, Call call,
                                                            detail::TxBody& body);

  // Not a coroutine: fn goes into a heap body of its own, and the one coroutine below is made
  // once per result type, not once per fn.
  template <class R, class F>
  boost::asio::awaitable<R> start(F fn, Call call) const {
    std::unique_ptr<detail::TxResult<R>> body = std::make_unique<detail::TxFn<R, F>>(std::move(fn));
    auto outcome = run(state_, std::move(call), *body);
    return finish<R>(std::move(outcome), std::move(body));
  }

  template <class R>
  static boost::asio::awaitable<R> finish(boost::asio::awaitable<std::optional<DbError>> outcome,
                                          std::unique_ptr<detail::TxResult<R>> body) {
    auto failure = co_await std::move(outcome);
    if (failure) co_return R(std::unexpect, typename R::error_type(std::move(*failure)));
    co_return std::move(*body->out);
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
