// A database as a handler sees it, apart from the rest of the handler's frame, so that code outside
// the methods can take one without the whole RouteContext.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/tx_options.hpp"

namespace ndd::db {
class PgPool;
class Tx;
}  // namespace ndd::db

namespace ndd::frame {

// A database as a handler sees it: the PgPool calls under the same names, each bounded by the
// request's deadline (an earlier deadline in `options` stands).
class RequestDb {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  RequestDb(db::PgPool& pool, std::optional<Deadline> deadline) : pool_(&pool), deadline_(deadline) {}

  template <class F, class Pool = db::PgPool>
  auto tx(F fn, db::TxOptions options = {}) -> boost::asio::awaitable<std::invoke_result_t<F&, db::Tx&>> {
    return static_cast<Pool&>(*pool_).tx(std::move(fn), bounded(std::move(options)));
  }
  template <class F, class Pool = db::PgPool>
  auto with_connection(F fn, db::TxOptions options = {})
      -> boost::asio::awaitable<std::invoke_result_t<F&, db::Tx&>> {
    return static_cast<Pool&>(*pool_).with_connection(std::move(fn), bounded(std::move(options)));
  }
  template <class F, class Pool = db::PgPool>
  auto tx_with_advisory_lock(std::int64_t key, F fn, db::TxOptions options = {})
      -> boost::asio::awaitable<std::invoke_result_t<F&, db::Tx&>> {
    return static_cast<Pool&>(*pool_).tx_with_advisory_lock(key, std::move(fn), bounded(std::move(options)));
  }

  std::optional<Deadline> deadline() const noexcept { return deadline_; }
  // The pool itself, for the layers below the frame that take one (placement); their calls
  // carry their own bounds, not the request's.
  db::PgPool& pool() const noexcept { return *pool_; }
  db::TxOptions bounded(db::TxOptions options) const {
    if (deadline_ && (!options.deadline || *deadline_ < *options.deadline)) options.deadline = deadline_;
    return options;
  }

 private:
  db::PgPool* pool_;
  std::optional<Deadline> deadline_;
};

}  // namespace ndd::frame
