// A method's transaction and how a method area reports a failed database step, apart from the
// rest of the handler's frame, so that code outside the methods can use them without RouteContext.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/request_db.hpp"

namespace ndd::frame {

// How a method area reports a failed database step: "<context>: DB error: <text>" logged at ERROR
// under the area's target, answered with the area's DbError carrying the text. Each area defines
// its own (`kArea` in methods/<area>/area.hpp); the frame knows none of them.
struct MethodArea {
  std::string_view log_target;
  error::DispatcherError (*db_error)(std::string text);
};
error::DispatcherError area_db_error(const MethodArea& area, std::string_view context, const db::DbError& error);

// What stops a transaction body that can also refuse: a failed statement (a transaction that
// cannot begin or commit comes back this way too) or the method's own error.
struct TxFailure {
  std::variant<db::DbError, error::DispatcherError> what;
  TxFailure(db::DbError e) : what(std::move(e)) {}              // NOLINT: the pool builds it from its error
  TxFailure(error::DispatcherError e) : what(std::move(e)) {}   // NOLINT
};

enum class TxMode : std::uint8_t { Transaction, Connection };
enum class TxLog : std::uint8_t {
  // Every failed statement, as area_db_error logs it.
  DbErrors,
  // Only a transaction that cannot begin ("<context>: failed to start transaction: <text>") or
  // commit ("<context>: commit failed: <text>"), under `log_target`: the body's own failures are
  // its answer as they stand.
  BeginAndCommit,
};
struct TxOptions {
  TxMode mode = TxMode::Transaction;
  TxLog log = TxLog::DbErrors;
  std::string_view log_target = {};  // for TxLog::BeginAndCommit
};

namespace detail {
// The log line for a transaction of `options` that failed with `text` at `stage`.
enum class TxStage : std::uint8_t { NotStarted, BodyFailed, BodyDone };
error::DispatcherError tx_db_error(const MethodArea& area, std::string_view context, const TxOptions& options,
                                   TxStage stage, const db::DbError& error);
}  // namespace detail

namespace detail {

template <class F>
using TxValue = typename std::invoke_result_t<F&, db::Tx&>::value_type;

// body(Tx&) on `db` as `mode` says; a failed statement is answer(DbError, stage) (a body's error of
// another type: answer(that error, stage)), the body's own DispatcherError (bare or in a TxFailure)
// passes as it is.
template <class F, class Db, class Answer>
auto run_method_tx(Db& db, TxMode mode, F body, Answer answer)
    -> boost::asio::awaitable<Result<TxValue<F>, error::DispatcherError>> {
  using Out = Result<TxValue<F>, error::DispatcherError>;
  TxStage stage = TxStage::NotStarted;
  auto staged = [&](db::Tx& tx) {
    auto r = body(tx);
    stage = r ? TxStage::BodyDone : TxStage::BodyFailed;
    return r;
  };
  auto r =
      mode == TxMode::Transaction ? co_await db.tx(std::move(staged)) : co_await db.with_connection(std::move(staged));
  if (r) {
    if constexpr (std::is_void_v<typename Out::value_type>) co_return Out{};
    else co_return Out(std::move(*r));
  }
  using E = std::remove_cvref_t<decltype(r.error())>;
  if constexpr (std::is_same_v<E, error::DispatcherError>) {
    co_return Out(std::unexpect, std::move(r.error()));
  } else if constexpr (std::is_same_v<E, TxFailure>) {
    if (auto* refused = std::get_if<error::DispatcherError>(&r.error().what))
      co_return Out(std::unexpect, std::move(*refused));
    co_return Out(std::unexpect, answer(std::get<db::DbError>(r.error().what), stage));
  } else {
    co_return Out(std::unexpect, answer(r.error(), stage));
  }
}

}  // namespace detail

// Runs body(Tx&) in a transaction on `db` (on one connection when `options.mode` says so). The
// body fails with a DbError, the method's own DispatcherError or a TxFailure holding either; a
// DbError becomes the area's error for `context`, logged as `options.log` says, and the method's
// own error is passed on as it is.
template <class F, class Db = RequestDb>
auto method_tx(Db& db, const MethodArea& area, std::string_view context, F body, TxOptions options = {})
    -> boost::asio::awaitable<Result<detail::TxValue<F>, error::DispatcherError>> {
  co_return co_await detail::run_method_tx(db, options.mode, std::move(body),
                                           [&](const db::DbError& error, detail::TxStage stage) {
                                             return detail::tx_db_error(area, context, options, stage, error);
                                           });
}

// The same for a method whose failed statement is an answer of its own (its own DB error with the
// database's text, a refusal read from a constraint's name, a line of its own): `answer(DbError)`
// (or answer(the body's own error type)) gives that error and logs what the method logs; nothing
// else is logged.
template <class F, class Answer, class Db = RequestDb>
  requires std::invocable<F&, db::Tx&>
auto method_tx(Db& db, Answer answer, F body, TxMode mode = TxMode::Transaction)
    -> boost::asio::awaitable<Result<detail::TxValue<F>, error::DispatcherError>> {
  co_return co_await detail::run_method_tx(db, mode, std::move(body),
                                           [&](const auto& error, detail::TxStage) { return answer(error); });
}

// The answer of a method whose failed statement is its own error carrying the database's text,
// unlogged: `method_tx(ctx.db, frame::text_as<&error::VmError::GetDbError>, body)`.
template <auto Error>
inline constexpr auto text_as = [](const db::DbError& error) -> error::DispatcherError { return Error(error.text()); };

}  // namespace ndd::frame
