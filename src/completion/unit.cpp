/*
 * Carries a request's outcome to its end: the database record, the reply to the client, then the
 * replied mark on the journal row. Given a deadline, the record and the publish are retried until
 * it; without one each is tried once. The mark follows only a reply that went out, and its failure
 * is logged without changing the result.
 */
#include "completion/unit.hpp"

#include <utility>

#include "completion/deadline.hpp"
#include "completion/reply_marks.hpp"
#include "db/entities/api_request/claim.hpp"
#include "db/pipeline.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::completion {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
}  // namespace

boost::asio::awaitable<Result<bool, db::DbError>> record(const Unit& unit, const Outcome& outcome) {
  db::PgPool pool = unit.pool;
  db::TxOptions options;
  options.deadline = outcome.deadline;
  // The optional write runs before the statement on the same transaction handle, and its failure
  // ends the body before the statement. A retry runs the whole body again, so both callables must
  // bear being called more than once.
  auto body = [&](db::Tx& tx) -> Result<bool, db::DbError> {
    if (outcome.write) {
      if (auto written = outcome.write(tx); !written) return unexpected(std::move(written.error()));
    }
    return outcome.statement(tx);
  };
  auto once = [&]() {
    // A lone statement can do without an explicit transaction; once there is also a write, the two
    // need one to take effect together.
    return outcome.one_statement && !outcome.write ? pool.with_connection(body, options) : pool.tx(body, options);
  };
  // The pipeline carries just the one prepared statement, so an outcome with a write takes the
  // ordinary path.
  if (unit.pipeline && outcome.pipelined && outcome.pipelined->read && !outcome.write) {
    // Each try sends its own copy of the parameters.
    auto piped = [&]() -> boost::asio::awaitable<Result<bool, db::DbError>> {
      std::vector<db::PipeStatement> statements;
      statements.push_back({outcome.pipelined->sql, outcome.pipelined->params});
      auto answers = co_await unit.pipeline->run(std::move(statements), outcome.deadline);
      // One statement was sent, so its answer is the first.
      if (!answers[0]) co_return unexpected(answers[0].error().as(db::DbErrorKind::Execution));
      co_return outcome.pipelined->read(*answers[0]);
    };
    if (!outcome.deadline) co_return co_await piped();
    co_return co_await with_retries(*outcome.deadline, piped);
  }
  if (!outcome.deadline) co_return co_await once();
  co_return co_await with_retries(*outcome.deadline, once);
}

boost::asio::awaitable<Result<void, error::DispatcherError>> publish(const Unit& unit, std::string body,
                                                                   std::string reply_to, std::string rpc_id,
                                                                   std::optional<Deadline> deadline) {
  using R = Result<void, error::DispatcherError>;
  if (!unit.publish) co_return R(unexpected(error::DispatcherError::AmqpError("mgmt reply channel not initialized")));
  // The texts are passed as they stand, not moved, because a later try needs them again.
  auto once = [&]() { return unit.publish(reply_to, rpc_id, body); };
  R sent = deadline ? co_await with_retries(*deadline, once,
                                            [](const error::DispatcherError& e) {
                                              // Only broker errors are retried; another kind would
                                              // fail the same way again and ends the loop at once.
                                              return e.kind() == error::DispatcherError::Kind::AmqpError;
                                            })
                    : co_await once();
  // Counted once per reply, after the last try, not per failed try.
  if (!sent && unit.count_reply_failure) unit.count_reply_failure();
  co_return sent;
}

boost::asio::awaitable<void> mark_replied(const Unit& unit, const core::Uuid& id) {
  // With the shared queue present the mark may be written by another request's statement;
  // otherwise it is written here, in one try.
  if (unit.marks) {
    co_await unit.marks->mark(id);
    co_return;
  }
  db::PgPool pool = unit.pool;
  auto marked = co_await pool.with_connection([&](db::Tx& tx) { return db::entities::api_request::mark_replied(tx, id); });
  if (!marked)
    NLOG_ERROR(kLogTarget, "Failed to update api_request: {}",
               error::DispatcherError::DatabaseError(marked.error().text()).to_string());
}

boost::asio::awaitable<Result<void, error::DispatcherError>> answer(const Unit& unit, std::string body,
                                                                  std::string reply_to, std::string rpc_id,
                                                                  std::optional<core::Uuid> mark,
                                                                  std::optional<Deadline> deadline) {
  auto sent = co_await publish(unit, std::move(body), std::move(reply_to), std::move(rpc_id), deadline);
  // The mark must come after the publish: set earlier, it would show a row as replied whose reply
  // never went out.
  if (sent && mark) co_await mark_replied(unit, *mark);
  co_return sent;
}

}  // namespace ndd::completion
