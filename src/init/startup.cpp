#include "init/startup.hpp"

#include "dispatcher/dispatcher.hpp"
#include "init/cluster_options.hpp"
#include "init/postgres.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init {

namespace {
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher";
constexpr std::string_view kConfigTarget = "nivaro_dedezu_dispatcher::init::config";
}  // namespace

Result<config::Config, error::DispatcherError> init_config() {
  NLOG_INFO(kConfigTarget, "Loading configuration");
  auto loaded = config::Config::load();
  if (!loaded) {
    return unexpected(error::DispatcherError::ConfigError(fmt::format("Failed to load config: {}", loaded.error())));
  }
  config::Config cfg = std::move(*loaded);
  cfg.resolve_tsc_freq();
  if (auto valid = cfg.validate(); !valid) {
    return unexpected(error::DispatcherError::ConfigError(fmt::format("Config validation failed: {}", valid.error())));
  }
  return cfg;
}

boost::asio::awaitable<Result<void, error::DispatcherError>> run_startup() {
  using R = Result<void, error::DispatcherError>;
  NLOG_INFO(kTarget, "Starting Nivaro Cluster Dispatcher");
  auto cfg = init_config();
  if (!cfg) co_return unexpected(std::move(cfg.error()));
  NLOG_INFO(kTarget, "Cluster ID: {}, Nodes: {}", cfg->cluster_id, cfg->cluster_node_quantity);

  auto postgres = co_await init_postgres(*cfg);
  if (!postgres) co_return unexpected(std::move(postgres.error()));

  if (auto options = co_await init_cluster_options(*postgres); !options) co_return unexpected(std::move(options.error()));

  auto security = co_await init_security_postgres(*cfg);
  if (!security) co_return unexpected(std::move(security.error()));
  if (auto stored = set_security_postgres_pool(std::move(*security)); !stored) co_return unexpected(std::move(stored.error()));

  R outcome = co_await dispatcher::Dispatcher::run(dispatcher::StartupHandover{std::move(*cfg), std::move(*postgres)});
  co_return outcome;
}

}  // namespace ndd::init
