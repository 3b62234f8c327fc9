#include "init/startup.hpp"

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

Result<void, error::DispatcherError> run_startup() {
  NLOG_INFO(kTarget, "Starting Nivaro Cluster Dispatcher");
  auto cfg = init_config();
  if (!cfg) return unexpected(std::move(cfg.error()));
  NLOG_INFO(kTarget, "Cluster ID: {}, Nodes: {}", cfg->cluster_id, cfg->cluster_node_quantity);
  // The connections, migrations and the dispatcher core follow here.
  return {};
}

}  // namespace ndd::init
