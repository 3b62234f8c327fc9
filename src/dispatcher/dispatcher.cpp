#include "dispatcher/dispatcher.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "init/postgres.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::dispatcher {

namespace {
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher";
}

boost::asio::awaitable<Result<void, error::DispatcherError>> Dispatcher::run(StartupHandover handover) {
  if (auto stored = config::Config::set_global(std::move(handover.config)); !stored) {
    co_return unexpected(error::DispatcherError::ConfigError(stored.error()));
  }
  if (auto stored = init::set_postgres_pool(std::move(handover.postgres)); !stored) {
    co_return unexpected(std::move(stored.error()));
  }

  // The request consumers join here; until then the core only waits for the stop signal.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
  NLOG_INFO(kTarget, "Shutdown signal received, stopping dispatcher");
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace ndd::dispatcher
