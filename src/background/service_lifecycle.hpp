// The service lifecycle marker: one SQLite row that says whether the previous dispatcher stopped
// in order, so that a start after a crash is recorded as an unclean shutdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::security_log {
class SecurityLog;
}

namespace ndd::background {

// The reason written under "reason" in the details of lifecycle security events.
enum class EventReason { ProcessStart, ShutdownSignal, UncleanShutdown, WakeupWanted };
std::string_view reason_name(EventReason reason);
// {"reason": <name>}
nlohmann::json reason_details(EventReason reason);
// {"previous_start_ts": <RFC 3339 UTC of started_at>, "reason": "unclean_shutdown"}; the time
// left out when it is no valid date.
nlohmann::json unclean_shutdown_details(std::int64_t started_at);

struct LifecycleMarker {
  std::string state;
  std::int64_t started_at = 0;
};

struct MarkerAbsent {};
struct MarkerStopped {};
struct MarkerRunning {
  std::int64_t started_at = 0;
};
using MarkerClass = std::variant<MarkerAbsent, MarkerStopped, MarkerRunning>;
// Only the exact text "running" means the previous instance did not stop in order.
MarkerClass classify_lifecycle_marker(const std::optional<LifecycleMarker>& marker);

boost::asio::awaitable<Result<std::optional<LifecycleMarker>, error::DispatcherError>> read_lifecycle_marker(
    db::sqlite::SqlitePool sqlite);

// Marks this instance running since `started_at` (Unix seconds); logs its own failure.
boost::asio::awaitable<void> mark_service_running(db::sqlite::SqlitePool sqlite, std::int64_t started_at);

// Reads the marker, records an unclean previous end as a durable security event, then marks this
// instance running (unless the marker cannot be read or the event cannot be recorded).
boost::asio::awaitable<void> check_service_lifecycle_marker(db::sqlite::SqlitePool sqlite,
                                                            security_log::SecurityLog& log);

// The end of an orderly shutdown: 'stopped', keeping started_at.
boost::asio::awaitable<Result<void, error::DispatcherError>> mark_service_stopped(db::sqlite::SqlitePool sqlite);

}  // namespace ndd::background
