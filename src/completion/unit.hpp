// The completion of a client request, whichever road answers it (the request road in place, a
// reply area once an agent answered, the time-out of an asynchronous request): the outcome
// statement, with the change of the cluster's state that goes with it, in one transaction; the
// client's reply, tried again while the broker is away; the row marked replied once that reply
// went out, many marks to a statement.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class PgPipeline;
}  // namespace ndd::db

namespace ndd::completion {

class ReplyMarks;

using Deadline = std::chrono::steady_clock::time_point;

// Publishes one client reply (serialised JSON) to `reply_to` with `correlation_id`.
using ClientReplyPublisher = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    std::string reply_to, std::string correlation_id, std::string body)>;

// What every completion is done with. The dispatcher makes one per road; tests make their own.
struct Unit {
  db::PgPool pool;
  ClientReplyPublisher publish;
  // Where the replied marks are gathered; none: each mark is a statement of its own.
  std::shared_ptr<ReplyMarks> marks = {};
  // Counts a reply that could not be published once the work was done; none: not counted.
  std::function<void()> count_reply_failure = {};
  // Where a lone outcome statement that has a pipelined form runs, on the event loop; none: the
  // pool.
  std::shared_ptr<const db::PgPipeline> pipeline = {};
};

// The outcome statement of one request: true when this answer became the row's outcome.
using OutcomeStatement = std::function<Result<bool, db::DbError>(db::Tx&)>;
// A change of the cluster's state that belongs to the outcome: it commits with it, or not at all.
using DomainWrite = std::function<Result<void, db::DbError>(db::Tx&)>;

struct Outcome {
  OutcomeStatement statement;
  // Runs first, in the statement's transaction.
  DomainWrite write = {};
  // Tried again while the database is away and this allows; none: one try without a bound.
  std::optional<Deadline> deadline = std::nullopt;
  // A lone statement without a write runs without a transaction around it.
  bool one_statement = false;
  // The same lone statement as text and parameters, for the unit's pipelined connections: `read`
  // tells from its outcome what `statement` would have returned.
  struct Pipelined {
    std::string_view sql;
    std::vector<db::Param> params;
    bool (*read)(const db::Rows&) = nullptr;
  };
  std::optional<Pipelined> pipelined = std::nullopt;
};

// Runs the write and the statement in one transaction. Whether this answer became the outcome, or
// the error that rolled both back (nothing is logged here).
boost::asio::awaitable<Result<bool, db::DbError>> record(const Unit& unit, const Outcome& outcome);

// Publishes `body` to `reply_to` with `rpc_id` as correlation id, tried again while the broker is
// away (an AmqpError) and `deadline` allows (none: once); a reply that still cannot go out is
// counted and its error returned.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish(const Unit& unit, std::string body,
                                                                   std::string reply_to, std::string rpc_id,
                                                                   std::optional<Deadline> deadline);

// Marks row `id` replied: queued for the marks being written, or written here; a failure is logged
// at ERROR "Failed to update api_request: {}", never returned (the marks then try the row again).
boost::asio::awaitable<void> mark_replied(const Unit& unit, const core::Uuid& id);

// The reply to a waiting client: published, then `mark` (the row whose outcome it is, when this
// answer was recorded) marked replied, since replied means published. Errors: the publish's.
boost::asio::awaitable<Result<void, error::DispatcherError>> answer(const Unit& unit, std::string body,
                                                                  std::string reply_to, std::string rpc_id,
                                                                  std::optional<core::Uuid> mark,
                                                                  std::optional<Deadline> deadline);

}  // namespace ndd::completion
