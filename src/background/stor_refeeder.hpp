// The storage capacity feeder: at a fixed interval, how much storage every VM has provisioned and
// how much it uses, read from the cluster database and written to InfluxDB as one point per VM
// ("storpervm", tags vm_id and vdc_id) in a single write. It changes nothing in the database;
// every failure is logged and the next pass starts afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "db/influx/client.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::core::runtime {
class TaskGroup;
}

namespace ndd::background {

inline constexpr std::string_view kStorRefeederLogTarget = "nivaro_dedezu_dispatcher::stor_refeeder";
// STOR_REFEEDER_INTERVAL_SECS 0 cannot make a schedule: this one is used instead.
inline constexpr std::uint64_t kStorRefeederDefaultIntervalSecs = 60;

struct StorRefeederDeps {
  std::function<Result<db::PgPool, error::DispatcherError>()> postgres;
  std::function<Result<db::influx::InfluxClient, error::DispatcherError>()> influx;
  // Nanoseconds since the Unix epoch, the time stamp of a pass's points; empty: the system clock.
  std::function<std::int64_t()> now_ns = {};
};

// One pass: read, build, one write. A VM without a tenant gets no point (logged); the others of
// the pass are written.
boost::asio::awaitable<void> stor_refeeder_pass(const StorRefeederDeps& deps);

// Passes every `interval` (the first at once), for ever.
boost::asio::awaitable<void> run_stor_refeeder(StorRefeederDeps deps, std::chrono::seconds interval);

// With STOR_REFEEDER_ENABLED, starts run_stor_refeeder in `tasks` (so the shutdown ends it) with
// STOR_REFEEDER_INTERVAL_SECS; otherwise logs that it is disabled. Returns whether it started.
bool start_stor_refeeder(const config::Config& config, core::runtime::TaskGroup& tasks, StorRefeederDeps deps);

}  // namespace ndd::background
