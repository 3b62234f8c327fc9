// The maintenance loop: every five minutes, starting at once, one pass that finishes what requests
// left behind — the disk replacements that never reported, the asynchronous requests that timed
// out, VMs stuck in a transient status, stale reservations, the request stores' expired rows, the
// reply locks and in-memory tables nobody uses any more — and reports the journal's write
// failures. A failing step never ends the pass or the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "background/async_timeout.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::core::security {
struct SecurityEvent;
}

namespace ndd::background {

class ApiRequestCounters;

inline constexpr std::chrono::seconds kMaintenancePeriod{300};
// A disk replacement without a report for this long has timed out.
inline constexpr std::int64_t kPdReplaceTimeoutSecs = 1800;

struct MaintenanceDeps {
  // The finaliser's needs; its stores are `stores` below.
  FinalizeDeps finalize;
  stores::RequestStores& stores;
  const config::Config& config;
  // This dispatcher's name among the instances (instance_name).
  std::string instance;
  ApiRequestCounters& counters;
  // Empty: no security event is written.
  std::function<void(core::security::SecurityEvent)> emit_security_event = {};
  // Drops the reply locks nobody used for an hour; empty: none are kept here.
  std::function<void()> evict_stale_rpc_locks = {};
};

// One pass, every step in order; each step's failure is logged and the next step runs.
boost::asio::awaitable<void> maintenance_pass(const MaintenanceDeps& deps);
// The passes on their five-minute grid, the first at once.
boost::asio::awaitable<void> maintenance_loop(const MaintenanceDeps& deps);

// The disk replacements tracked for longer than kPdReplaceTimeoutSecs: each is audited as timed
// out, its disk guard released, its request finalised when still open, its store rows removed.
boost::asio::awaitable<void> reconcile_pd_replace(const MaintenanceDeps& deps);
// The requests whose store rows are all older than the store time-to-live: those still open are
// finalised, then the rows are removed. A failure to scan is returned.
boost::asio::awaitable<Result<void, error::DispatcherError>> cleanup_sqlite_rpc_stores(const MaintenanceDeps& deps);

}  // namespace ndd::background
