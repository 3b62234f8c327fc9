// What a bounded PostgreSQL call costs next to a plain one: one short transaction per iteration
// on a local server (DATABASE_URL), plain, with time-outs (one more statement) and with a
// deadline (watched by the pool's canceller).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::PgPool;
using ndd::db::Tx;
using ndd::db::TxOptions;

std::optional<PgPool>& pool() {
  static std::optional<PgPool> p = [] () -> std::optional<PgPool> {
    const char* url = std::getenv("DATABASE_URL");
    if (!url) return std::nullopt;
    ndd::db::PgPoolSettings s;
    s.url = url;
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
    io.run();
    return out;
  }();
  return p;
}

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
    o.deadline = std::chrono::steady_clock::now() + 5s;
    return o;
  });
}
BENCHMARK(BM_TxWithDeadline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
