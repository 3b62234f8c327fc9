#include "dispatcher/dispatcher.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/set_once.hpp"
#include "init/postgres.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::dispatcher {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher";

template <class T>
using Slot = core::SetOnce<T>;

Slot<db::sqlite::SqlitePool>& sqlite_slot() {
  static Slot<db::sqlite::SqlitePool> slot;
  return slot;
}
Slot<db::influx::InfluxClient>& influx_slot() {
  static Slot<db::influx::InfluxClient> slot;
  return slot;
}

}  // namespace

Result<void, error::DispatcherError> set_sqlite_pool(db::sqlite::SqlitePool pool) {
  if (!sqlite_slot().store(std::move(pool)))
    return unexpected(error::DispatcherError::DatabaseError("SQLite connection already set"));
  return {};
}

Result<db::sqlite::SqlitePool, error::DispatcherError> sqlite_pool() {
  if (auto p = sqlite_slot().load()) return std::move(*p);
  return unexpected(error::DispatcherError::DatabaseError("SQLite connection not initialized"));
}

Result<void, error::DispatcherError> set_influx_client(db::influx::InfluxClient client) {
  if (!influx_slot().store(std::move(client)))
    return unexpected(error::DispatcherError::InfluxError("InfluxDB client already set"));
  return {};
}

Result<db::influx::InfluxClient, error::DispatcherError> influx_client() {
  if (auto c = influx_slot().load()) return std::move(*c);
  return unexpected(error::DispatcherError::InfluxError("InfluxDB client not initialized"));
}

boost::asio::awaitable<Result<void, error::DispatcherError>> Dispatcher::run(StartupHandover handover) {
  using R = Result<void, error::DispatcherError>;
  if (auto stored = config::Config::set_global(std::move(handover.config)); !stored)
    co_return unexpected(error::DispatcherError::ConfigError(stored.error()));
  if (auto stored = init::set_postgres_pool(std::move(handover.postgres)); !stored)
    co_return unexpected(std::move(stored.error()));
  if (auto stored = set_sqlite_pool(std::move(handover.sqlite)); !stored) co_return unexpected(std::move(stored.error()));
  if (auto stored = set_influx_client(std::move(handover.influx)); !stored)
    co_return unexpected(std::move(stored.error()));

  // The request consumers join here; until then the core only waits for the stop signal.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
  NLOG_INFO(kTarget, "Shutdown signal received, stopping dispatcher");
  co_return R{};
}

}  // namespace ndd::dispatcher
