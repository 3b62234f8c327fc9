// What a bounded PostgreSQL call costs next to a plain one: one short transaction per iteration
// on a local server (DATABASE_URL), plain, with time-outs (one more statement) and with a
// deadline (watched by the pool's canceller). Beside them, one statement without a transaction
// through the pool and through the pipelined connections, on an event loop of four threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "db/pipeline.hpp"
#include "db/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::PgPool;
using ndd::db::Tx;
using ndd::db::TxOptions;

// The static is filled on the first call and then shared by the cases that go through the pool. A
// failed opening is remembered too: the optional stays empty, later calls don't try again, and
// those cases skip themselves.
std::optional<PgPool>& pool() {
  static std::optional<PgPool> p = [] () -> std::optional<PgPool> {
    const char* url = std::getenv("DATABASE_URL");
    if (!url) return std::nullopt;
    ndd::db::PgPoolSettings s;
    s.url = url;
    // One connection is enough, because each case awaits one call before it starts the next.
    s.max_connections = 1;
    s.min_connections = 1;
    asio::io_context io;
    std::optional<PgPool> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await ndd::db::open_pg_pool(s);
      if (r) out.emplace(std::move(*r));
    }, [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns once the coroutine has finished, so `out` is settled before it is handed back and
    // the captured references stay valid.
    io.run();
    return out;
  }();
  return p;
}

// `options` is a function rather than a value because it is called anew for each transaction,
// which a deadline fixed in absolute time needs.
void run_transactions(benchmark::State& state, TxOptions (*options)()) {
  if (!pool()) {
    state.SkipWithError("DATABASE_URL is not set or the server cannot be reached");
    return;
  }
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await pool()->tx([](Tx& tx) -> Result<int, DbError> {
        auto rows = tx.exec("SELECT 1 AS one");
        if (!rows) return ndd::unexpected(rows.error());
        return 1;
      }, options());
      // SkipWithError does not leave the loop by itself, hence the break. The coroutine then ends
      // and lets io.run() return.
      if (!r) {
        state.SkipWithError(r.error().display.c_str());
        break;
      }
    }
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

void BM_TxPlain(benchmark::State& state) {
  run_transactions(state, [] { return TxOptions{}; });
}
BENCHMARK(BM_TxPlain)->UseRealTime();

void BM_TxWithTimeouts(benchmark::State& state) {
  run_transactions(state, [] {
    TxOptions o;
    o.statement_timeout = 5s;
    o.lock_timeout = 1s;
    return o;
  });
}
BENCHMARK(BM_TxWithTimeouts)->UseRealTime();

void BM_TxWithDeadline(benchmark::State& state) {
  run_transactions(state, [] {
    TxOptions o;
    // Taken per transaction: one computed before the loop would have passed for every iteration
    // starting more than 5 s into the run.
    o.deadline = std::chrono::steady_clock::now() + 5s;
    return o;
  });
}
BENCHMARK(BM_TxWithDeadline)->UseRealTime();

// One `SELECT 1` after the other from a coroutine on a loop of four threads.
template <class Call>
void one_statement_at_a_time(benchmark::State& state, Call call) {
  asio::io_context io;
  // Keeps io.run() from returning on the new threads while no coroutine has been spawned yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      if (!co_await call()) {
        state.SkipWithError("the statement failed");
        break;
      }
    }
  }, asio::use_future);
  // Blocks the benchmark's thread until the loop ends, and rethrows here what the coroutine threw.
  done.get();
  work.reset();
  // Makes run() return on all four threads, so that the jthreads can join when the function ends.
  io.stop();
}

void BM_OneStatementPool(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("DATABASE_URL is not set or the server cannot be reached");
    return;
  }
  one_statement_at_a_time(state, []() -> asio::awaitable<bool> {
    auto r = co_await pool()->with_connection([](Tx& tx) -> Result<int, DbError> {
      auto rows = tx.exec("SELECT 1 AS one");
      if (!rows) return ndd::unexpected(rows.error());
      return 1;
    });
    co_return r.has_value();
  });
}
// The calling thread mostly sleeps in done.get(), so its CPU time would say little about the cost;
// wall time is used.
BENCHMARK(BM_OneStatementPool)->UseRealTime();

void BM_OneStatementPipeline(benchmark::State& state) {
  const char* url = std::getenv("DATABASE_URL");
  if (!url) {
    state.SkipWithError("DATABASE_URL is not set");
    return;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "pipeline");
  // Held in an optional so that it can be destroyed before the task group is shut down and the
  // loop stopped.
  std::optional<ndd::db::PgPipeline> pipe(std::in_place, tasks, ndd::db::PgPipelineSettings{.url = url, .connections = 1},
                                          std::make_shared<ndd::core::runtime::BlockingPool>(1));
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // The vector is moved into run(), so each iteration builds a new one and its cost is part of
      // the measurement.
      std::vector<ndd::db::PipeStatement> s;
      s.push_back({"SELECT 1 AS one"});
      auto r = co_await pipe->run(std::move(s));
      if (!r[0]) {
        state.SkipWithError(r[0].error().text().c_str());
        break;
      }
    }
  }, asio::use_future);
  done.get();
  pipe.reset();
  // The loop must still be running here: its threads carry out the shutdown, and get() would wait
  // forever if io were stopped first.
  asio::co_spawn(io, tasks->shutdown(std::chrono::seconds(10)), asio::use_future).get();
  work.reset();
  io.stop();
}
BENCHMARK(BM_OneStatementPipeline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
