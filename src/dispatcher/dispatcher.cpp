/*
 * Installs the process-wide configuration and services, then waits for a stop signal and runs the
 * ordered shutdown. Errors come only from the two installations, before any waiting starts.
 */
#include "dispatcher/dispatcher.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatcher/shutdown.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::dispatcher {

namespace {
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher";
}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> Dispatcher::run(std::shared_ptr<services::Services> services,
                                                                             ShutdownBounds bounds) {
  using R = Result<void, error::DispatcherError>;
  // The configuration goes first; if it is already set, the services are not installed.
  if (auto stored = config::Config::set_global(services->config); !stored)
    co_return unexpected(error::DispatcherError::ConfigError(stored.error()));
  // Passes a copy of the pointer, because services->tasks is still needed at shutdown.
  if (auto stored = services::install_services(services); !stored) co_return unexpected(std::move(stored.error()));

  auto executor = co_await boost::asio::this_coro::executor;
  // The consumer loops and the tasks handling their deliveries; the shutdown stops them in that
  // order, before the background tasks.
  core::runtime::TaskGroup consumers(executor, "consumers");
  core::runtime::TaskGroup requests(executor, "requests");

  // While this set lives, SIGTERM and SIGINT no longer end the process by default, so a second
  // signal does not cut the shutdown short.
  boost::asio::signal_set signals(executor, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
  NLOG_INFO(kTarget, "Shutdown signal received, stopping dispatcher");
  co_await stop_in_order(consumers, requests, *services->tasks, bounds);
  co_return R{};
}

}  // namespace ndd::dispatcher
