/*
 * Brings the dispatcher up in one coroutine: configuration first, then databases, broker pools and
 * export directories, and at last the dispatcher itself. The opened parts are locals until they
 * are moved into one shared Services object, so an early return destroys what was opened so far.
 * Order matters: the PostgreSQL migrations precede the reading of the cluster options, which the
 * broker pools need in turn. Background tasks start once the context is filled. Failures come back
 * as a StartupError, while missing mail settings or broker API credentials only switch a feature
 * off.
 */
#include "init/startup.hpp"

#include <boost/asio/this_coro.hpp>

#include "amqp/broker_accounts.hpp"
#include "amqp/declare.hpp"
#include "amqp/keys.hpp"
#include "config/env.hpp"
#include "core/runtime/task_group.hpp"
#include "core/types/cluster_options.hpp"
#include "road/dispatcher.hpp"
#include "export_fs/cleanup.hpp"
#include "export_fs/handle.hpp"
#include "init/amqp/pools.hpp"
#include "init/cluster_options.hpp"
#include "init/wiring.hpp"
#include "init/influx.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "init/postgres.hpp"
#include "init/smtp.hpp"
#include "init/sqlite.hpp"
#include "nivaro_observability/log.hpp"
#include "platform/connection_dropper.hpp"
#include "platform/host_stats.hpp"
#include "platform/package_query.hpp"
#include "services/mgmtvm.hpp"
#include "services/services.hpp"

namespace ndd::init {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher";
constexpr std::string_view kConfigLogTarget = "nivaro_dedezu_dispatcher::init::config";

// The broker users of edge routers, made through the broker's management API when the
// configuration names who the dispatcher is there; without it edge-create refuses.
std::shared_ptr<::ndd::amqp::BrokerAccounts> broker_accounts(const config::Config& cfg,
                                                      std::shared_ptr<core::runtime::BlockingPool> http) {
  // Either credential missing gives a null pointer, which users of the context must test before
  // they dereference it.
  if (cfg.amqp_mgmt_api_user.empty() || cfg.amqp_mgmt_api_pass.empty()) {
    NLOG_WARN(kLogTarget, "AMQP_MGMT_API_USER and AMQP_MGMT_API_PASS are not set: edge routers cannot be created");
    return nullptr;
  }
  return ::ndd::amqp::make_management_api_accounts(
      ::ndd::amqp::ManagementApi{
          .url = cfg.amqp_mgmt_api_address(), .user = cfg.amqp_mgmt_api_user, .password = cfg.amqp_mgmt_api_pass},
      std::move(http));
}
}  // namespace

std::string StartupError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        // The branch not taken is discarded for each alternative, so IoError needs no to_string()
        // and DispatcherError no text member.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, error::DispatcherError>)
          return e.to_string();
        else
          return e.text;
      },
      value_);
}

Result<config::Config, error::DispatcherError> init_config() {
  NLOG_INFO(kConfigLogTarget, "Loading configuration");
  auto loaded = config::Config::load();
  if (!loaded) {
    return unexpected(error::DispatcherError::ConfigError(fmt::format("Failed to load config: {}", loaded.error())));
  }
  config::Config cfg = std::move(*loaded);
  // Comes before validate(), so that the checks see the record in the form the caller receives.
  cfg.resolve_tsc_freq();
  if (auto valid = cfg.validate(); !valid) {
    return unexpected(error::DispatcherError::ConfigError(fmt::format("Config validation failed: {}", valid.error())));
  }
  return cfg;
}

namespace {

// The edges' broker users get today's rights once per start: users made when the rights were wider
// lose what they no longer need (read on ctrl, with which an edge could bind its queue under
// another edge's id). In the background: the broker's API may be slow or away.
boost::asio::awaitable<void> renew_edge_rights(std::shared_ptr<services::Services> services) {
  // The shared pointer is a by-value parameter and so lives in the coroutine frame: the pool and
  // the accounts outlast both awaits, even after run_startup has moved its own pointer away.
  auto ids = co_await ::ndd::amqp::fetch_edge_ids(services->postgres);
  if (!ids) {
    NLOG_WARN("nivaro_dedezu_dispatcher::init", "Edge routers' broker rights not renewed: {}", ids.error().text());
    co_return;
  }
  // Dereferenced without a test, so this coroutine may be spawned only when the accounts exist.
  co_await ::ndd::amqp::renew_edge_rights(*services->broker_accounts, std::move(*ids),
                                          std::string(::ndd::amqp::kEdgeVhost));
}

}  // namespace

boost::asio::awaitable<Result<void, StartupError>> run_startup() {
  NLOG_INFO(kLogTarget, "Starting Nivaro Cluster Dispatcher");
  auto cfg = init_config();
  if (!cfg) co_return unexpected(std::move(cfg.error()));
  NLOG_INFO(kLogTarget, "Cluster ID: {}, Nodes: {}", cfg->cluster_id, cfg->cluster_node_quantity);

  auto postgres = co_await init_postgres(*cfg);
  if (!postgres) co_return unexpected(std::move(postgres.error()));

  // Kept in a variable because a separate security database runs the same steps further down.
  const auto pg_steps = migrate::PostgresMigrator::migrations();
  if (auto migrated = co_await migrate::run_migrations(*postgres, "PostgreSQL", pg_steps, cfg->skip_postgres_migrations);
      !migrated)
    co_return unexpected(std::move(migrated.error()));

  auto options = co_await init_cluster_options(*postgres);
  if (!options) co_return unexpected(std::move(options.error()));

  auto security = co_await init_security_postgres(*cfg);
  if (!security) co_return unexpected(std::move(security.error()));
  // A separate security database gets the same schema set, or its tables would never exist.
  if (!cfg->skip_postgres_migrations) {
    // When both settings lead to one database, its steps have just run above and are not repeated.
    // The skip flag is tested first, which also saves this comparison when migrations are off.
    auto same = co_await same_database(*postgres, *security);
    if (!same) co_return unexpected(std::move(same.error()));
    if (!*same) {
      if (auto migrated =
              co_await migrate::run_migrations(*security, "PostgreSQL (security)", pg_steps, /*skip=*/false);
          !migrated)
        co_return unexpected(std::move(migrated.error()));
    }
  }

  // An empty mailer is a valid result and is stored as such; it does not stop the start.
  auto mailer = init_smtp(*cfg);

  auto sqlite = co_await init_sqlite(*cfg);
  if (!sqlite) co_return unexpected(std::move(sqlite.error()));

  // Made before the first step that needs them: the http pool goes to InfluxDB and the broker
  // accounts, the files pool to the export directories, their cleanup and the statistics sampler.
  auto blocking = services::make_blocking_pools();
  auto influx = co_await init_influx(*cfg, blocking.http);
  if (!influx) co_return unexpected(std::move(influx.error()));

  auto amqp_keys = co_await amqp::create_amqp_pools(*cfg, *options, *postgres);
  if (!amqp_keys) co_return unexpected(std::move(amqp_keys.error()));

  // The export area lives below /var/db/nivaro; NIVARO_EXPORT_ROOT relocates it (tests, packaging).
  const std::string export_root =
      config::read_env("NIVARO_EXPORT_ROOT").value_or(std::string(export_fs::kDefaultExportRoot));
  // The directories are made on the files pool, which keeps the disk calls off the event loop. A
  // failure here is the plain IoError that StartupError carries beside DispatcherError.
  auto export_area =
      co_await export_fs::ExportFs::prepare_dirs(*blocking.files, export_fs::service_export_dirs(export_root));
  if (!export_area) co_return unexpected(std::move(export_area.error()));

  // Must precede the context below, which moves both the configuration and the blocking pools
  // away.
  auto accounts = broker_accounts(*cfg, blocking.http);
  // The group runs on this coroutine's executor. The context gets a copy of the pointer, and the
  // local one stays usable for the spawns below.
  auto tasks = std::make_shared<core::runtime::TaskGroup>(co_await boost::asio::this_coro::executor, "background");
  // From here on cfg, options and the pool results are moved-from; read them through the context
  // instead.
  auto context = std::make_shared<services::Services>(services::Services{
      .config = std::move(*cfg),
      .cluster_options = std::move(*options),
      .postgres = std::move(*postgres),
      .security_postgres = std::move(*security),
      .sqlite = std::move(*sqlite),
      .influx = std::move(*influx),
      .mailer = std::move(mailer),
      .amqp = std::move(*amqp_keys),
      .export_area = std::move(*export_area),
      .blocking = std::move(blocking),
      .tasks = tasks,
      .connection_dropper = platform::make_platform_dropper(),
      .mgmtvm = std::make_shared<services::MgmtvmStatistics>(platform::make_platform_host_stats()),
      .package_query = platform::make_platform_package_query(),
      .broker_accounts = std::move(accounts),
  });
  export_fs::spawn_export_cleanup(context->export_area, *tasks, context->blocking.files);
  services::MgmtvmStatistics::spawn_sampler(context->mgmtvm, *tasks, context->blocking.files);
  // Spawned rather than awaited, so a slow broker API does not delay serving. The task holds the
  // context until it ends.
  if (context->broker_accounts) tasks->spawn("edge broker rights", renew_edge_rights(context));

  // A statement of its own, because the next one moves the context and the order in which
  // arguments are evaluated is not fixed. It also puts the security log and the recovery pass into
  // the context, so it has to come before the dispatcher runs.
  auto wiring = make_dispatcher_wiring(context);
  // Startup stays suspended here while the dispatcher runs, so its outcome becomes the result of
  // the whole sequence.
  auto outcome = co_await road::Dispatcher::run(std::move(context), std::move(wiring));
  if (!outcome) co_return unexpected(std::move(outcome.error()));
  co_return Result<void, StartupError>{};
}

}  // namespace ndd::init
