#include "db/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/blocking_pool.hpp"

namespace ndd::db {

namespace detail {
// Rows over a result of libpq's own; they own it from here on (tx.cpp).
Rows rows_of_pg_result(PGresult* result);
}  // namespace detail

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using Descriptor = asio::posix::stream_descriptor;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

DbError lost(std::string text) {
  auto out = DbError::other(std::move(text));
  out.connection_lost = true;
  return out;
}

DbError result_error(const PGresult* r, PGconn* conn) {
  DbError out;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  out.sqlstate = state ? state : "";
  out.message = primary ? primary : trimmed(PQresultErrorMessage(r));
  out.constraint = constraint ? constraint : "";
  out.display = out.sqlstate.empty() ? out.message : "error returned from database: " + out.message;
  if (out.sqlstate.empty() && PQstatus(conn) == CONNECTION_BAD) out.connection_lost = true;
  return out;
}

DbError aborted_error() {
  return DbError::other("statement not run: an earlier statement of its pipeline failed");
}

// One call: its statements as sent, what the server answered so far, and its wake-up.
struct Batch {
  struct Step {
    enum Kind : std::uint8_t { Prepare, Query, Sync } kind;
    std::size_t index = 0;
  };
  explicit Batch(const Strand& strand, std::size_t n) : signal(strand) {
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) results.emplace_back(unexpected(aborted_error()));
    answered.assign(n, false);
  }
  std::vector<Result<Rows, DbError>> results;
  std::vector<bool> answered;
  std::vector<Step> steps;
  std::size_t step = 0;
  bool have_result = false;  // the current step's result came; its end (a null result) is next
  bool done = false;
  bool expired = false;      // the caller's deadline passed, or it was cancelled
  bool cancel_sent = false;
  asio::steady_timer signal;  // cancelled once done

  void answer(std::size_t i, Result<Rows, DbError> r) {
    if (answered[i]) return;
    results[i] = std::move(r);
    answered[i] = true;
  }
  void finish() {
    done = true;
    signal.cancel();
  }
};

struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)), opened(strand) {}
  Strand strand;
  PGconn* conn = nullptr;
  std::shared_ptr<Descriptor> socket;
  std::shared_ptr<PGcancel> cancel;
  std::unordered_map<std::string_view, std::string> prepared;  // statement text -> name
  std::vector<std::unique_ptr<std::string>> texts;             // what `prepared`'s keys point into
  std::uint64_t next_name = 0;
  std::deque<std::shared_ptr<Batch>> batches;  // sent, in the order the server answers them
  std::uint64_t epoch = 0;                     // moved at each open and loss
  bool after_sync = false;                     // the last answer taken was a sync point
  bool opening = false;
  std::optional<DbError> open_error;
  asio::steady_timer opened;  // wakes the calls waiting for an open in progress
  std::atomic<std::size_t> in_flight{0};  // sent and not answered
  std::atomic<std::size_t> calls{0};      // given to this connection and not returned
  std::atomic<bool> is_open{false};

  ~Connection() {
    if (socket) socket->release();
    if (conn) PQfinish(conn);
  }
};

}  // namespace

struct PgPipeline::State {
  PgPipelineSettings settings;
  std::shared_ptr<core::runtime::BlockingPool> cancels;
  std::vector<std::shared_ptr<Connection>> connections;
};

namespace {

using State = PgPipeline::State;

// Everything on the connection that had no answer fails as lost; the connection is closed and
// opened again by its next call.
void give_up(Connection& c, const std::string& why) {
  ++c.epoch;
  const auto error = lost("connection to the database lost: " + why);
  for (auto& batch : c.batches) {
    for (std::size_t i = 0; i < batch->results.size(); ++i) batch->answer(i, unexpected(error));
    batch->finish();
  }
  c.batches.clear();
  c.in_flight = 0;
  c.prepared.clear();
  c.texts.clear();
  if (c.socket) {
    // libpq owns the descriptor; the pending waits end with operation_aborted.
    c.socket->release();
    c.socket.reset();
  }
  if (c.conn) PQfinish(c.conn);
  c.conn = nullptr;
  c.cancel.reset();
  c.is_open = false;
}

// Asks the server to cancel what the connection runs now; PQcancel blocks, so it runs on the
// blocking pool.
void send_cancel(State& state, Connection& c, Batch& batch) {
  if (batch.cancel_sent || !c.cancel) return;
  batch.cancel_sent = true;
  state.cancels->post([cancel = c.cancel] {
    char buffer[256];
    (void)PQcancel(cancel.get(), buffer, sizeof buffer);
  });
}

// Hands the server's answers, as far as they came, to the calls they belong to.
void take_results(State& state, Connection& c) {
  while (!c.batches.empty() && c.conn) {
    if (PQisBusy(c.conn)) return;
    Batch& b = *c.batches.front();
    PGresult* r = PQgetResult(c.conn);
    const auto step = b.steps[b.step];
    if (!r) {
      if (!b.have_result) {
        if (PQstatus(c.conn) == CONNECTION_BAD) {
          give_up(c, trimmed(PQerrorMessage(c.conn)));
          return;
        }
        // The end marker some libpq versions give after a sync point; otherwise nothing more is
        // at hand.
        if (std::exchange(c.after_sync, false)) continue;
        return;
      }
      b.have_result = false;
      ++b.step;
      continue;
    }
    c.after_sync = false;
    const auto status = PQresultStatus(r);
    if (step.kind == Batch::Step::Sync) {
      PQclear(r);
      if (status != PGRES_PIPELINE_SYNC) {
        give_up(c, "unexpected answer at the end of a pipeline");
        return;
      }
      c.after_sync = true;
      auto done = std::move(c.batches.front());
      c.batches.pop_front();
      --c.in_flight;
      done->finish();
      // A call whose deadline passed while it waited its turn is cancelled once it runs.
      if (!c.batches.empty() && c.batches.front()->expired) send_cancel(state, c, *c.batches.front());
      continue;
    }
    if (b.have_result) {  // a further result of the same statement: none is expected
      PQclear(r);
      continue;
    }
    b.have_result = true;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (step.kind == Batch::Step::Query) b.answer(step.index, detail::rows_of_pg_result(r));
      else PQclear(r);
    } else if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(r);
      b.answer(step.index, unexpected(aborted_error()));
    } else {
      auto error = result_error(r, c.conn);
      PQclear(r);
      b.answer(step.index, unexpected(std::move(error)));
    }
  }
}

asio::awaitable<void> read_loop(std::shared_ptr<State> state, std::shared_ptr<Connection> c, std::uint64_t epoch) {
  const auto socket = c->socket;
  for (;;) {
    auto [ec] = co_await socket->async_wait(Descriptor::wait_read, kAwait);
    if (c->epoch != epoch) co_return;
    if (ec) {
      give_up(*c, ec.message());
      co_return;
    }
    if (!PQconsumeInput(c->conn)) {
      give_up(*c, trimmed(PQerrorMessage(c->conn)));
      co_return;
    }
    take_results(*state, *c);
    if (c->epoch != epoch) co_return;
  }
}

// Writes what libpq holds for the server; the reader goes on taking answers meanwhile, so a
// server that waits for its answers to be read never blocks us.
asio::awaitable<void> flush(Connection& c) {
  const auto epoch = c.epoch;
  for (;;) {
    if (c.epoch != epoch || !c.conn) co_return;
    const int f = PQflush(c.conn);
    if (f == 0) co_return;
    if (f < 0) {
      give_up(c, trimmed(PQerrorMessage(c.conn)));
      co_return;
    }
    const auto socket = c.socket;
    auto [ec] = co_await socket->async_wait(Descriptor::wait_write, kAwait);
    if (c.epoch != epoch) co_return;
    if (ec == asio::error::operation_aborted) continue;  // the caller gave up; the bytes still go
    if (ec) {
      give_up(c, ec.message());
      co_return;
    }
  }
}

asio::awaitable<std::optional<DbError>> open_connection(std::shared_ptr<State> state, std::shared_ptr<Connection> c) {
  using namespace asio::experimental::awaitable_operators;
  const auto acquire_error = [](std::string text) {
    auto e = DbError::other(std::move(text));
    e.kind = DbErrorKind::ConnectionAcquire;
    return e;
  };
  PGconn* conn = PQconnectStart(state->settings.url.c_str());
  if (!conn) co_return acquire_error("out of memory");
  if (PQstatus(conn) == CONNECTION_BAD) {
    auto e = acquire_error(trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    co_return e;
  }
  const auto until = Clock::now() + state->settings.connect_timeout;
  auto polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) {
      auto e = acquire_error(trimmed(PQerrorMessage(conn)));
      PQfinish(conn);
      co_return e;
    }
    // The socket may change while connecting (another address, SSL refused): a copy per wait.
    Descriptor socket(c->strand, ::dup(PQsocket(conn)));
    asio::steady_timer timer(c->strand, until);
    bool timed_out = false;
    try {
      auto outcome = co_await (
          socket.async_wait(polling == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write,
                            asio::use_awaitable) ||
          timer.async_wait(asio::use_awaitable));
      timed_out = outcome.index() == 1;
    } catch (const boost::system::system_error&) {
      timed_out = true;  // the caller gave up: so does the open
    }
    if (timed_out) {
      PQfinish(conn);
      co_return acquire_error("timed out while opening a connection");
    }
    polling = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) {
    auto e = acquire_error(trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    co_return e;
  }
  c->conn = conn;
  c->socket = std::make_shared<Descriptor>(c->strand, PQsocket(conn));
  c->cancel = std::shared_ptr<PGcancel>(PQgetCancel(conn), PQfreeCancel);
  ++c->epoch;
  c->is_open = true;
  asio::co_spawn(c->strand, read_loop(state, c, c->epoch), asio::detached);
  co_return std::nullopt;
}

// An open connection, opened here or by a call already opening it.
asio::awaitable<std::optional<DbError>> ensure_open(std::shared_ptr<State> state, std::shared_ptr<Connection> c) {
  while (c->opening) {
    auto [ec] = co_await c->opened.async_wait(kAwait);
    (void)ec;
  }
  if (c->conn) co_return std::nullopt;
  c->opening = true;
  auto error = co_await open_connection(state, c);
  c->opening = false;
  c->opened.cancel();
  co_return error;
}

// Queues the statements of one call on the connection (preparing those it has not seen), then
// waits for their answers; on the connection's strand.
asio::awaitable<std::vector<Result<Rows, DbError>>> run_on(std::shared_ptr<State> state,
                                                           std::shared_ptr<Connection> c,
                                                           std::vector<PipeStatement> statements,
                                                           std::optional<Clock::time_point> deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto batch = std::make_shared<Batch>(c->strand, statements.size());
  if (auto failed = co_await ensure_open(state, c)) {
    for (std::size_t i = 0; i < statements.size(); ++i) batch->answer(i, unexpected(*failed));
    co_return std::move(batch->results);
  }
  std::vector<const char*> values;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    auto found = c->prepared.find(s.sql);
    if (found == c->prepared.end()) {
      auto text = std::make_unique<std::string>(s.sql);
      std::string name = "ndd_pipe_" + std::to_string(c->next_name++);
      if (!PQsendPrepare(c->conn, name.c_str(), text->c_str(), static_cast<int>(s.params.size()), nullptr)) {
        give_up(*c, trimmed(PQerrorMessage(c->conn)));
        break;
      }
      batch->steps.push_back({Batch::Step::Prepare, i});
      found = c->prepared.emplace(std::string_view(*text), std::move(name)).first;
      c->texts.push_back(std::move(text));
    }
    values.clear();
    for (const auto& p : s.params) values.push_back(p.text() ? p.text()->c_str() : nullptr);
    if (!PQsendQueryPrepared(c->conn, found->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0)) {
      give_up(*c, trimmed(PQerrorMessage(c->conn)));
      break;
    }
    batch->steps.push_back({Batch::Step::Query, i});
  }
  if (!c->conn) {  // given up while queueing: the statements were never sent
    for (std::size_t i = 0; i < statements.size(); ++i)
      batch->answer(i, unexpected(lost("connection to the database lost while sending")));
    co_return std::move(batch->results);
  }
  if (!PQpipelineSync(c->conn)) {
    give_up(*c, trimmed(PQerrorMessage(c->conn)));
    for (std::size_t i = 0; i < statements.size(); ++i)
      batch->answer(i, unexpected(lost("connection to the database lost while sending")));
    co_return std::move(batch->results);
  }
  batch->steps.push_back({Batch::Step::Sync, 0});
  c->batches.push_back(batch);
  ++c->in_flight;
  co_await flush(*c);

  if (!batch->done) {
    batch->signal.expires_at(deadline.value_or(Clock::time_point::max()));
    auto [ec] = co_await batch->signal.async_wait(kAwait);
    (void)ec;
  }
  if (!batch->done) {
    // Past the deadline, or the caller gave up: the statement the server runs for this call is
    // cancelled, now or once its turn comes, and its answer awaited a while.
    batch->expired = true;
    if (!c->batches.empty() && c->batches.front() == batch) send_cancel(*state, *c, *batch);
    batch->signal.expires_after(state->settings.cancel_grace);
    auto [ec] = co_await batch->signal.async_wait(kAwait);
    (void)ec;
    if (!batch->done) give_up(*c, "no answer after its statement was cancelled");
  }
  co_return std::move(batch->results);
}

}  // namespace

PgPipeline::PgPipeline(boost::asio::any_io_executor executor, PgPipelineSettings settings,
                       std::shared_ptr<core::runtime::BlockingPool> cancels)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->cancels = std::move(cancels);
  const auto n = std::max<std::size_t>(state_->settings.connections, 1);
  for (std::size_t i = 0; i < n; ++i)
    state_->connections.push_back(std::make_shared<Connection>(asio::make_strand(executor)));
}

boost::asio::awaitable<std::vector<Result<Rows, DbError>>> PgPipeline::run(std::vector<PipeStatement> statements,
                                                                           std::optional<Clock::time_point> deadline) const {
  // The connection with the fewest calls; a call never waits for a free one.
  std::shared_ptr<Connection> chosen;
  std::size_t least = std::numeric_limits<std::size_t>::max();
  for (const auto& c : state_->connections) {
    const auto n = c->calls.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      chosen = c;
    }
  }
  chosen->calls.fetch_add(1, std::memory_order_relaxed);
  struct Returned {
    Connection& c;
    ~Returned() { c.calls.fetch_sub(1, std::memory_order_relaxed); }
  } returned{*chosen};
  co_return co_await asio::co_spawn(chosen->strand, run_on(state_, chosen, std::move(statements), deadline),
                                    asio::use_awaitable);
}

PgPipeline::Stats PgPipeline::stats() const {
  Stats out;
  for (const auto& c : state_->connections) {
    out.open += c->is_open.load() ? 1 : 0;
    out.in_flight += c->in_flight.load();
  }
  return out;
}

}  // namespace ndd::db
