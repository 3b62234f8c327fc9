#include "db/pipeline.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"

namespace ndd::db {

namespace detail {
// Rows over a result of libpq's own; they own it from here on (tx.cpp).
Rows rows_of_pg_result(PGresult* result);
}  // namespace detail

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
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

DbError acquire_error(std::string text) {
  auto e = DbError::other(std::move(text));
  e.kind = DbErrorKind::ConnectionAcquire;
  return e;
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

// A waiter's resumption, on the waiter's own executor, never inline (the one who wakes it may hold
// a lock or run on another thread). Deferred: from a thread of the loop (the reading task's, with
// the answer), the waiter runs next on that same thread, rather than waking another one for it.
using Wake = std::move_only_function<void()>;
using Wakes = std::vector<Wake>;

template <class Handler>
Wake wake_of(Handler handler, const asio::any_io_executor& fallback) {
  auto executor = asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), executor = std::move(executor)]() mutable {
    asio::defer(executor, [handler = std::move(handler)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)();
    });
  };
}

void wake_all(Wakes& wakes) {
  for (auto& wake : wakes) wake();
  wakes.clear();
}

// One call: its statements as sent, what the server answered so far, and its waiter.
struct Batch {
  struct Step {
    enum Kind : std::uint8_t { Prepare, Query, Sync } kind;
    std::size_t index = 0;  // the statement's (a sync point: of the statement it ends, or the count)
  };
  explicit Batch(std::size_t n) {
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
  Wake wake;                 // the caller, once it waits
  std::optional<Clock::time_point> deadline;
  Clock::time_point give_up_at = Clock::time_point::max();  // once expired: the end of its grace

  void answer(std::size_t i, Result<Rows, DbError> r) {
    if (answered[i]) return;
    results[i] = std::move(r);
    answered[i] = true;
  }
  void fail(const DbError& error) {
    for (std::size_t i = 0; i < results.size(); ++i) answer(i, unexpected(error));
  }
};

enum class Phase : std::uint8_t { Closed, Opening, Open, Closing };

// Every field but the counters is guarded by `mu`. The socket itself is read only by the
// connection's reading task, which alone closes it.
struct Connection {
  std::mutex mu;
  Phase phase = Phase::Closed;
  PGconn* conn = nullptr;
  std::shared_ptr<PGcancel> cancel;
  std::unordered_map<std::string_view, std::string> prepared;  // statement text -> name
  std::vector<std::unique_ptr<std::string>> texts;             // what `prepared`'s keys point into
  std::uint64_t next_name = 0;
  std::deque<std::shared_ptr<Batch>> batches;  // sent, in the order the server answers them
  std::uint64_t epoch = 0;                     // moved at each open and loss
  bool after_sync = false;                     // the last answer taken was a sync point
  Wakes settled;                               // calls waiting for an open or a close to end
  std::uint64_t opens = 0;                     // opens tried
  std::optional<DbError> open_error;           // why the last one failed
  // Watches the deadlines of the calls sent, set to the earliest one (they mostly come in the
  // order of their deadlines, so it is seldom set again); on the group's executor.
  std::optional<asio::steady_timer> timer;
  Clock::time_point timer_at = Clock::time_point::max();
  std::atomic<std::size_t> in_flight{0};       // sent and not answered
  std::atomic<std::size_t> calls{0};           // given to this connection and not returned
  std::atomic<bool> is_open{false};

  ~Connection() {
    if (conn) PQfinish(conn);
  }
};

void finish(Batch& b, Wakes& wakes) {
  b.done = true;
  if (b.wake) wakes.push_back(std::move(b.wake));
}

}  // namespace

struct PgPipeline::State {
  PgPipelineSettings settings;
  std::shared_ptr<core::runtime::TaskGroup> tasks;
  std::shared_ptr<core::runtime::BlockingPool> cancels;
  std::vector<std::shared_ptr<Connection>> connections;
};

namespace {

using State = PgPipeline::State;

// Everything on the connection that had no answer fails as lost; its socket is shut, so that its
// reading task wakes, closes it and lets the next call open it again. Under the lock.
void break_connection(Connection& c, const std::string& why, Wakes& wakes) {
  if (c.phase != Phase::Open) return;
  ++c.epoch;
  c.phase = Phase::Closing;
  c.is_open = false;
  const auto error = lost("connection to the database lost: " + why);
  for (auto& batch : c.batches) {
    batch->fail(error);
    finish(*batch, wakes);
  }
  c.batches.clear();
  c.in_flight = 0;
  if (c.conn) ::shutdown(PQsocket(c.conn), SHUT_RDWR);
}

// Asks the server to cancel what the connection runs now; PQcancel blocks, so it runs on the
// blocking pool. Under the lock.
void send_cancel(State& state, Connection& c, Batch& batch) {
  if (batch.cancel_sent || !c.cancel) return;
  batch.cancel_sent = true;
  state.cancels->post([cancel = c.cancel] {
    char buffer[256];
    (void)PQcancel(cancel.get(), buffer, sizeof buffer);
  });
}

// The call's deadline passed or it gave up: the statement the server runs for it is cancelled,
// now or once its turn comes, and its answer awaited a while. Under the lock.
void expire(State& state, Connection& c, const std::shared_ptr<Batch>& b, Clock::time_point now) {
  if (b->done || b->expired) return;
  b->expired = true;
  b->give_up_at = now + state.settings.cancel_grace;
  if (!c.batches.empty() && c.batches.front() == b) send_cancel(state, c, *b);
}

void watch(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& c, Clock::time_point when);

// The deadline watch's round: calls past their deadline expire, and a connection whose expired
// call has had no answer within its grace is given up.
void on_deadlines(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& c) {
  Wakes wakes;
  {
    std::lock_guard lock(c->mu);
    c->timer_at = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    bool give_up = false;
    for (const auto& b : c->batches) {
      if (!b->expired && b->deadline && *b->deadline <= now) expire(*state, *c, b, now);
      if (b->expired) {
        give_up = give_up || b->give_up_at <= now;
        next = std::min(next, b->give_up_at);
      } else if (b->deadline) {
        next = std::min(next, *b->deadline);
      }
    }
    if (give_up) break_connection(*c, "no answer after its statement was cancelled", wakes);
    else if (next != Clock::time_point::max()) watch(state, c, next);
  }
  wake_all(wakes);
}

// Sets the deadline watch to `when` unless it is due sooner. Under the lock.
void watch(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& c, Clock::time_point when) {
  if (c->timer_at <= when) return;
  if (!c->timer) c->timer.emplace(state->tasks->executor());
  c->timer_at = when;
  c->timer->expires_at(when);
  c->timer->async_wait([state, c](boost::system::error_code ec) {
    if (!ec) on_deadlines(state, c);  // otherwise it was set again, or its pipeline went
  });
}

// Hands the server's answers, as far as they came, to the calls they belong to. Under the lock.
void take_results(State& state, Connection& c, Wakes& wakes) {
  while (!c.batches.empty() && c.phase == Phase::Open) {
    if (PQisBusy(c.conn)) return;
    Batch& b = *c.batches.front();
    PGresult* r = PQgetResult(c.conn);
    const auto step = b.steps[b.step];
    if (!r) {
      if (!b.have_result) {
        if (PQstatus(c.conn) == CONNECTION_BAD) {
          break_connection(c, trimmed(PQerrorMessage(c.conn)), wakes);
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
        break_connection(c, "unexpected answer at the end of a pipeline", wakes);
        return;
      }
      c.after_sync = true;
      if (b.step + 1 < b.steps.size()) {  // the end of a statement standing alone; the call goes on
        ++b.step;
        continue;
      }
      auto done = std::move(c.batches.front());
      c.batches.pop_front();
      --c.in_flight;
      finish(*done, wakes);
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

// The connection's reading task: answers as they come, until the connection is lost, given up or
// the task's group stops; then it closes the connection.
asio::awaitable<void> read_loop(std::shared_ptr<State> state, std::shared_ptr<Connection> c, int fd) {
  Descriptor socket(co_await asio::this_coro::executor, fd);
  std::string why = "its reader stopped";
  bool ready = false;
  for (bool reading = true; reading;) {
    boost::system::error_code ec;
    // The loop's wait sees only bytes that arrive while it waits: those that came while the last
    // ones were taken are looked for first.
    if (!ready) std::tie(ec) = co_await socket.async_wait(Descriptor::wait_read, kAwait);
    Wakes wakes;
    {
      std::lock_guard lock(c->mu);
      if (c->phase != Phase::Open) {
        reading = false;
      } else if (ec) {
        why = ec == asio::error::operation_aborted ? "the service is stopping" : ec.message();
        reading = false;
      } else if (!PQconsumeInput(c->conn)) {
        why = trimmed(PQerrorMessage(c->conn));
        reading = false;
      } else {
        take_results(*state, *c, wakes);
        reading = c->phase == Phase::Open;
      }
    }
    wake_all(wakes);
    pollfd probe{.fd = fd, .events = POLLIN, .revents = 0};
    ready = reading && ::poll(&probe, 1, 0) > 0;
  }
  socket.release();  // libpq owns the descriptor
  Wakes wakes;
  {
    std::lock_guard lock(c->mu);
    break_connection(*c, why, wakes);
    PQfinish(c->conn);
    c->conn = nullptr;
    c->cancel.reset();
    c->prepared.clear();
    c->texts.clear();
    c->after_sync = false;
    c->phase = Phase::Closed;
    c->open_error.reset();
    for (auto& w : c->settled) wakes.push_back(std::move(w));
    c->settled.clear();
  }
  wake_all(wakes);
}

// Opens the connection (its phase Opening, set by the caller), on the caller's executor; the
// calls that waited for it are woken either way.
asio::awaitable<std::optional<DbError>> open_connection(std::shared_ptr<State> state, std::shared_ptr<Connection> c) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<DbError> failure;
  PGconn* conn = PQconnectStart(state->settings.url.c_str());
  if (!conn) failure = acquire_error("out of memory");
  else if (PQstatus(conn) == CONNECTION_BAD) failure = acquire_error(trimmed(PQerrorMessage(conn)));
  const auto until = Clock::now() + state->settings.connect_timeout;
  auto polling = PGRES_POLLING_WRITING;
  while (!failure && polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) {
      failure = acquire_error(trimmed(PQerrorMessage(conn)));
      break;
    }
    // The socket may change while connecting (another address, SSL refused): a copy per wait.
    Descriptor socket(executor, ::dup(PQsocket(conn)));
    asio::steady_timer timer(executor, until);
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
      failure = acquire_error("timed out while opening a connection");
      break;
    }
    polling = PQconnectPoll(conn);
  }
  if (!failure && (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1))
    failure = acquire_error(trimmed(PQerrorMessage(conn)));

  Wakes wakes;
  {
    std::lock_guard lock(c->mu);
    ++c->opens;
    if (!failure) {
      c->conn = conn;
      c->cancel = std::shared_ptr<PGcancel>(PQgetCancel(conn), PQfreeCancel);
      ++c->epoch;
      c->phase = Phase::Open;
      c->is_open = true;
      const int fd = PQsocket(conn);
      if (!state->tasks->spawn_with("database pipeline reader",
                                    [state, c, fd](const asio::any_io_executor&) { return read_loop(state, c, fd); })) {
        failure = acquire_error("the service is stopping");
        c->conn = nullptr;
        c->cancel.reset();
        c->phase = Phase::Open;  // undone below
      }
    }
    if (failure) {
      if (conn) PQfinish(conn);
      c->phase = Phase::Closed;
      c->is_open = false;
      c->open_error = failure;
    }
    for (auto& w : c->settled) wakes.push_back(std::move(w));
    c->settled.clear();
  }
  wake_all(wakes);
  co_return failure;
}

// Waits, without holding the lock, until the open or close in progress on `c` ends (at once when
// none is).
asio::awaitable<void> await_settled(Connection& c, const asio::any_io_executor& executor) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&c, &executor](auto handler) {
        auto wake = wake_of(std::move(handler), executor);
        std::unique_lock lock(c.mu);
        if (c.phase == Phase::Opening || c.phase == Phase::Closing) {
          c.settled.push_back(std::move(wake));
          return;
        }
        lock.unlock();
        wake();
      },
      asio::use_awaitable);
}

// Queues the statements of one call on the open connection, preparing those it has not seen.
// Under the lock; false when the connection broke while they were queued.
bool queue(Connection& c, Batch& batch, const std::vector<PipeStatement>& statements, Wakes& wakes) {
  std::vector<const char*> values;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    auto found = c.prepared.find(s.sql);
    if (found == c.prepared.end()) {
      auto text = std::make_unique<std::string>(s.sql);
      std::string name = "ndd_pipe_" + std::to_string(c.next_name++);
      if (!PQsendPrepare(c.conn, name.c_str(), text->c_str(), static_cast<int>(s.params.size()), nullptr)) {
        break_connection(c, trimmed(PQerrorMessage(c.conn)), wakes);
        return false;
      }
      batch.steps.push_back({Batch::Step::Prepare, i});
      found = c.prepared.emplace(std::string_view(*text), std::move(name)).first;
      c.texts.push_back(std::move(text));
    }
    values.clear();
    for (const auto& p : s.params) values.push_back(p.text() ? p.text()->c_str() : nullptr);
    if (!PQsendQueryPrepared(c.conn, found->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0)) {
      break_connection(c, trimmed(PQerrorMessage(c.conn)), wakes);
      return false;
    }
    batch.steps.push_back({Batch::Step::Query, i});
    if (s.stands_alone && i + 1 < statements.size()) {
      if (!PQpipelineSync(c.conn)) {
        break_connection(c, trimmed(PQerrorMessage(c.conn)), wakes);
        return false;
      }
      batch.steps.push_back({Batch::Step::Sync, i});
    }
  }
  if (!PQpipelineSync(c.conn)) {
    break_connection(c, trimmed(PQerrorMessage(c.conn)), wakes);
    return false;
  }
  batch.steps.push_back({Batch::Step::Sync, statements.size()});
  return true;
}

// Writes what libpq holds for the server. The reading task goes on taking answers meanwhile, so a
// server that waits for its answers to be read never blocks us; a socket that takes no more is
// awaited on a copy of its descriptor, the original being the reader's.
asio::awaitable<void> flush(Connection& c, std::uint64_t epoch, const asio::any_io_executor& executor) {
  for (;;) {
    int copy = -1;
    {
      Wakes wakes;
      std::unique_lock lock(c.mu);
      if (c.epoch != epoch || c.phase != Phase::Open) co_return;
      const int f = PQflush(c.conn);
      if (f == 0) co_return;
      if (f < 0) {
        break_connection(c, trimmed(PQerrorMessage(c.conn)), wakes);
        lock.unlock();
        wake_all(wakes);
        co_return;
      }
      copy = ::dup(PQsocket(c.conn));
    }
    if (copy < 0) co_return;  // the reader's next wake-up, or the caller's deadline, ends it
    Descriptor socket(executor, copy);
    auto [ec] = co_await socket.async_wait(Descriptor::wait_write, kAwait);
    (void)ec;  // a caller that gave up still has its bytes sent: the connection's stream must stay whole
  }
}

std::size_t this_thread_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// The connection of the calling thread, unless another has fewer calls (so that no call queues
// behind a statement stuck on a lock while a connection is idle).
const std::shared_ptr<Connection>& pick(const State& state) {
  const auto& all = state.connections;
  const auto& own = all[this_thread_slot() % all.size()];
  const std::size_t own_calls = own->calls.load(std::memory_order_relaxed);
  if (own_calls == 0) return own;
  const std::shared_ptr<Connection>* least = &own;
  std::size_t fewest = own_calls;
  for (const auto& c : all) {
    const auto n = c->calls.load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      least = &c;
    }
  }
  return *least;
}

}  // namespace

PgPipeline::PgPipeline(std::shared_ptr<core::runtime::TaskGroup> tasks, PgPipelineSettings settings,
                       std::shared_ptr<core::runtime::BlockingPool> cancels)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->tasks = std::move(tasks);
  state_->cancels = std::move(cancels);
  const auto n = std::max<std::size_t>(state_->settings.connections, 1);
  for (std::size_t i = 0; i < n; ++i) state_->connections.push_back(std::make_shared<Connection>());
}

PgPipeline::PgPipeline(PgPipeline&&) noexcept = default;

PgPipeline::~PgPipeline() {
  if (!state_) return;
  for (const auto& c : state_->connections) {
    Wakes wakes;
    {
      std::lock_guard lock(c->mu);
      break_connection(*c, "its connections were closed", wakes);
      if (c->timer) c->timer->cancel();
    }
    wake_all(wakes);
  }
}

namespace {

// One call, on the caller's executor; a cancellation of the caller cancels its statement and is
// no exception here (the caller's own next wait throws it).
asio::awaitable<std::vector<Result<Rows, DbError>>> run_call(std::shared_ptr<State> state,
                                                             std::vector<PipeStatement> statements,
                                                             std::optional<Clock::time_point> deadline) {
  std::shared_ptr<Connection> c = pick(*state);
  c->calls.fetch_add(1, std::memory_order_relaxed);
  struct Returned {
    Connection& c;
    ~Returned() { c.calls.fetch_sub(1, std::memory_order_relaxed); }
  } returned{*c};
  const auto executor = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(statements.size());
  batch->deadline = deadline;

  // The connection open (opened here, or by a call already opening it), and the call queued on it.
  std::uint64_t epoch = 0;
  for (;;) {
    bool open_it = false, wait = false;
    std::uint64_t opens = 0;
    {
      Wakes wakes;
      std::unique_lock lock(c->mu);
      if (c->phase == Phase::Open) {
        if (!queue(*c, *batch, statements, wakes)) {
          lock.unlock();
          wake_all(wakes);
          batch->fail(lost("connection to the database lost while sending"));
          co_return std::move(batch->results);
        }
        c->batches.push_back(batch);
        ++c->in_flight;
        epoch = c->epoch;
        if (deadline) watch(state, c, *deadline);
        break;
      }
      if (c->phase == Phase::Closed) {
        c->phase = Phase::Opening;
        open_it = true;
      } else {
        opens = c->opens;
        wait = true;
      }
    }
    if (open_it) {
      if (auto failed = co_await open_connection(state, c)) {
        batch->fail(*failed);
        co_return std::move(batch->results);
      }
      continue;
    }
    if (wait) {
      co_await await_settled(*c, executor);
      // An open that failed while we waited fails us too, rather than each waiter trying in turn.
      std::lock_guard lock(c->mu);
      if (c->phase == Phase::Closed && c->opens != opens && c->open_error) {
        batch->fail(*c->open_error);
        co_return std::move(batch->results);
      }
    }
  }
  co_await flush(*c, epoch, executor);

  // The answer, or the deadline or the caller's cancellation, which cancel the statement.
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wake = wake_of(std::move(handler), executor);
        std::unique_lock lock(c->mu);
        if (batch->done) {
          lock.unlock();
          wake();
          return;
        }
        batch->wake = std::move(wake);
        if (slot.is_connected()) {
          slot.assign([state, c, batch](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            std::lock_guard lock(c->mu);
            expire(*state, *c, batch, Clock::now());
            if (batch->expired && !batch->done) watch(state, c, batch->give_up_at);
          });
        }
        if (cancelled) {
          expire(*state, *c, batch, Clock::now());
          watch(state, c, batch->give_up_at);
        }
      },
      asio::use_awaitable);
  co_return std::move(batch->results);
}

}  // namespace

boost::asio::awaitable<std::vector<Result<Rows, DbError>>> PgPipeline::run(std::vector<PipeStatement> statements,
                                                                           std::optional<Clock::time_point> deadline) const {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  if (throws) co_await asio::this_coro::throw_if_cancelled(false);
  auto out = co_await run_call(state_, std::move(statements), deadline);
  if (throws) co_await asio::this_coro::throw_if_cancelled(true);
  co_return out;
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
