#include "init/influx.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "config/mask.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::influx";
constexpr std::uint64_t kMaxTimeoutSecs = 1'000'000'000;  // keeps the milliseconds in range
}  // namespace

boost::asio::awaitable<Result<db::influx::InfluxClient, error::DispatcherError>> init_influx(
    const config::Config& cfg, std::shared_ptr<core::runtime::BlockingPool> blocking) {
  // Neither the user name nor the password reaches the log.
  NLOG_INFO(kLogTarget, "Connecting to InfluxDB 1.x: {} (database: {})", config::mask_url_user_info(cfg.influx_url),
            cfg.influx_database);
  db::influx::InfluxClient client(cfg.influx_url, cfg.influx_database, std::move(blocking));
  client.with_auth(cfg.influx_user, cfg.influx_password);
  // A server that accepts and never answers must not hold start-up for ever.
  client.with_timeout(std::chrono::seconds(std::min<std::uint64_t>(cfg.influx_timeout, kMaxTimeoutSecs)));
  auto checked = co_await client.query("SHOW DATABASES");
  if (!checked) {
    NLOG_ERROR(kLogTarget, "InfluxDB connection check failed: {}", checked.error().message);
    co_return unexpected(
        error::DispatcherError::InfluxError(fmt::format("InfluxDB connection failed: {}", checked.error().message)));
  }
  NLOG_INFO(kLogTarget, "InfluxDB 1.x client initialized");
  co_return std::move(client);
}

}  // namespace ndd::init
