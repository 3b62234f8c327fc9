// The one transaction of a user method that changes several tables: the body's first error is
// the answer; a transaction that cannot begin or commit is logged as "<method>: failed to start
// transaction: {}" / "<method>: commit failed: {}" and answered with its database text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "dispatcher/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "error/user.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

// What stops a transaction body: a database failure (UserError::DbError with its text) or the
// method's own error.
struct TxFailure {
  error::DispatcherError error;
  std::string db_text;  // the database's text, empty for the method's own errors

  TxFailure(const db::DbError& e) : error(error::UserError::DbError(e.text())), db_text(e.text()) {}  // NOLINT
  TxFailure(error::DispatcherError e) : error(std::move(e)) {}                                        // NOLINT
};

// Runs body(Tx&) -> Result<void, TxFailure> in a transaction on `pool`; commits when the body
// succeeds and rolls back otherwise.
template <class F>
boost::asio::awaitable<Result<void, error::DispatcherError>> run_user_tx(dispatcher::RequestDb& pool, std::string_view method,
                                                                       std::string_view log_target, F body) {
  enum class Stage { NotStarted, BodyFailed, BodyDone } stage = Stage::NotStarted;
  auto out = co_await pool.tx([&](db::Tx& tx) -> Result<void, TxFailure> {
    auto r = body(tx);
    stage = r ? Stage::BodyDone : Stage::BodyFailed;
    return r;
  });
  if (out) co_return Result<void, error::DispatcherError>{};
  if (stage == Stage::NotStarted)
    NLOG_ERROR(log_target, "{}: failed to start transaction: {}", method, out.error().db_text);
  else if (stage == Stage::BodyDone)
    NLOG_ERROR(log_target, "{}: commit failed: {}", method, out.error().db_text);
  co_return unexpected(std::move(out.error().error));
}

}  // namespace ndd::methods::user
