/*
 * Keeps row 1 of service_state as a flag that outlives the process: a start sets it to 'running',
 * an orderly stop to 'stopped', so a start that still finds 'running' follows a run that never got
 * to its stop. The start check reads the row, classifies it, records a security event in the
 * unclean case and only then overwrites the row. That order matters, since the overwrite destroys
 * the evidence. The row is the only state these functions share; the helpers for event details
 * just build JSON.
 */
#include "background/service_lifecycle.hpp"

#include <chrono>

#include <SQLiteCpp/SQLiteCpp.h>

#include "security_log/security_log.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::service_lifecycle";

constexpr const char* kReadMarker = "SELECT state, started_at FROM service_state WHERE id = 1";
// An upsert: the first start creates row 1 and later ones overwrite it, so the table needs no
// seeding. The parameters are started_at, then updated_at.
constexpr const char* kMarkRunning =
    "INSERT INTO service_state (id, state, started_at, updated_at) VALUES (1, 'running', ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET state = 'running', started_at = excluded.started_at, "
    "updated_at = excluded.updated_at";
// With no row 1 this changes nothing and still succeeds.
constexpr const char* kMarkStopped = "UPDATE service_state SET state = 'stopped', updated_at = ? WHERE id = 1";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

error::DispatcherError db_error(const db::DbError& e) { return error::DispatcherError::DatabaseError(e.text()); }

}  // namespace

std::string_view reason_name(EventReason reason) {
  switch (reason) {
    case EventReason::ProcessStart: return "process_start";
    case EventReason::ShutdownSignal: return "shutdown_signal";
    case EventReason::UncleanShutdown: return "unclean_shutdown";
    case EventReason::WakeupWanted: return "wakeup_wanted";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new reason is left without a name.
  return "process_start";
}

nlohmann::json reason_details(EventReason reason) { return {{"reason", reason_name(reason)}}; }

nlohmann::json unclean_shutdown_details(std::int64_t started_at) {
  auto details = reason_details(EventReason::UncleanShutdown);
  // Years 0001..9999 only, as RFC 3339 allows.
  constexpr std::int64_t kMin = -62135596800, kMax = 253402300799;
  if (started_at >= kMin && started_at <= kMax)
    details["previous_start_ts"] = security_log::format_rfc3339_utc(
        std::chrono::system_clock::time_point(std::chrono::seconds(started_at)));
  return details;
}

MarkerClass classify_lifecycle_marker(const std::optional<LifecycleMarker>& marker) {
  if (!marker) return MarkerAbsent{};
  // Any other text, "Running" included, counts as stopped and so raises no event.
  if (marker->state == "running") return MarkerRunning{marker->started_at};
  return MarkerStopped{};
}

boost::asio::awaitable<Result<std::optional<LifecycleMarker>, error::DispatcherError>> read_lifecycle_marker(
    db::sqlite::SqlitePool sqlite) {
  auto row = co_await sqlite.with_connection([](SQLite::Database& db) -> Result<std::optional<LifecycleMarker>, db::DbError> {
    SQLite::Statement q(db, kReadMarker);
    // No row is a valid answer and not an error: it is later classified as a first start.
    if (!q.executeStep()) return std::optional<LifecycleMarker>();
    // A state that is not text, or a start time that is not an integer (NULL included), is no
    // marker to act on: a NULL would otherwise read as "" or 0.
    const auto state = q.getColumn(0);
    const auto started = q.getColumn(1);
    if (!state.isText()) return unexpected(db::DbError::type_error("service_state.state is not text"));
    if (!started.isInteger()) return unexpected(db::DbError::type_error("service_state.started_at is not an integer"));
    return LifecycleMarker{state.getString(), started.getInt64()};
  });
  // Two levels: the Result tells whether the read worked, the optional inside it whether there was
  // a row.
  if (!row) co_return unexpected(db_error(row.error()));
  co_return std::move(*row);
}

boost::asio::awaitable<void> mark_service_running(db::sqlite::SqlitePool sqlite, std::int64_t started_at) {
  auto done = co_await sqlite.with_connection([started_at](SQLite::Database& db) -> Result<void, db::DbError> {
    SQLite::Statement q(db, kMarkRunning);
    q.bind(1, started_at);
    q.bind(2, unix_now());
    q.exec();
    return {};
  });
  // The caller is not told; the row then keeps its earlier state, and that is what the next start
  // reads.
  if (!done) NLOG_ERROR(kLogTarget, "Failed to update service lifecycle marker: {}", done.error().text());
}

boost::asio::awaitable<void> check_service_lifecycle_marker(db::sqlite::SqlitePool sqlite,
                                                            security_log::SecurityLog& log) {
  // Taken before anything is awaited, so started_at is the time the check began, not the time the
  // event write ended.
  const auto now = unix_now();
  auto marker = co_await read_lifecycle_marker(sqlite);
  if (!marker) {
    NLOG_ERROR(kLogTarget, "service lifecycle marker unavailable — unclean shutdown detection disabled: {}",
               marker.error().to_string());
    // The row stays untouched: a marker that could not be read is not overwritten either.
    co_return;
  }
  auto cls = classify_lifecycle_marker(*marker);
  if (std::holds_alternative<MarkerAbsent>(cls)) {
    NLOG_INFO(kLogTarget, "service lifecycle marker absent — first start on a clean system");
  } else if (std::holds_alternative<MarkerStopped>(cls)) {
    NLOG_INFO(kLogTarget, "previous dispatcher instance stopped cleanly");
  } else {
    const auto started_at = std::get<MarkerRunning>(cls).started_at;
    NLOG_ERROR(kLogTarget, "previous dispatcher instance terminated uncleanly (started_at {})", started_at);
    core::security::SecurityEvent event;
    event.event_type = security_log::SecurityEventType::SystemServiceStoppedUnclean;
    event.result = "failure";
    event.details = unclean_shutdown_details(started_at);
    // Recorded before the marker changes. If the process dies between the two steps, the row still
    // says 'running' and the next start records the event again, so it is repeated rather than
    // lost.
    auto written = co_await log.write_security_event_durably(std::move(event));
    if (!written) {
      NLOG_ERROR(kLogTarget, "Failed to record unclean shutdown event, keeping marker for retry: {}",
                 written.error().to_string());
      // The row is left as found, with the earlier run's started_at; this run does not get marked.
      co_return;
    }
  }
  // Reached for an absent marker, a stopped one and an unclean one whose event is recorded.
  co_await mark_service_running(std::move(sqlite), now);
}

boost::asio::awaitable<Result<void, error::DispatcherError>> mark_service_stopped(db::sqlite::SqlitePool sqlite) {
  auto done = co_await sqlite.with_connection([](SQLite::Database& db) -> Result<void, db::DbError> {
    SQLite::Statement q(db, kMarkStopped);
    q.bind(1, unix_now());
    q.exec();
    return {};
  });
  // Unlike mark_service_running, this hands the failure to the caller instead of logging it.
  if (!done) co_return unexpected(db_error(done.error()));
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace ndd::background
