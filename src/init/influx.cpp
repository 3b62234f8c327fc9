#include "init/influx.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::init {

namespace {
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::init::influx";
constexpr std::uint64_t kMaxTimeoutSecs = 1'000'000'000;  // keeps the milliseconds in range

// Neither the user name nor the password reaches the log: the whole user-info of
// scheme://user:pass@host becomes "***", and password= parameters are masked too.
std::string url_for_log(std::string_view url) {
  std::string out(url);
  if (auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
    const std::size_t begin = scheme_end + 3;
    std::size_t end = out.find_first_of("/?#", begin);
    if (end == std::string::npos) end = out.size();
    auto at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= begin) out.replace(begin, at - begin, "***");
  }
  return config::mask_url_password(out);
}
}  // namespace

boost::asio::awaitable<Result<db::influx::InfluxClient, error::DispatcherError>> init_influx(
    const config::Config& cfg, std::shared_ptr<core::runtime::BlockingPool> blocking) {
  NLOG_INFO(kTarget, "Connecting to InfluxDB 1.x: {} (database: {})", url_for_log(cfg.influx_url),
            cfg.influx_database);
  db::influx::InfluxClient client(cfg.influx_url, cfg.influx_database, std::move(blocking));
  client.with_auth(cfg.influx_user, cfg.influx_password);
  // A server that accepts and never answers must not hold start-up for ever.
  client.with_timeout(std::chrono::seconds(std::min<std::uint64_t>(cfg.influx_timeout, kMaxTimeoutSecs)));
  auto checked = co_await client.query("SHOW DATABASES");
  if (!checked) {
    NLOG_ERROR(kTarget, "InfluxDB connection check failed: {}", checked.error().message);
    co_return unexpected(
        error::DispatcherError::InfluxError(fmt::format("InfluxDB connection failed: {}", checked.error().message)));
  }
  NLOG_INFO(kTarget, "InfluxDB 1.x client initialized");
  co_return std::move(client);
}

}  // namespace ndd::init
