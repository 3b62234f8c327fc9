// The security event log: the one writer of the hash-chained log in the security database, with
// its queue and the durable write, the verification of the chain, the monthly archive and the
// e-mail notification of severe events.
//
// Everything the log keeps for the life of the process (the sender slot, the writer and its
// queue, the active verification run and its shutdown token, the archive task, the notification
// queues) lives in one SecurityLog, which the dispatcher creates at start-up and owns. Its tasks
// run in task groups of its own, so the shutdown can stop each within its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "security_log/cancellation.hpp"
#include "core/security/event_types.hpp"
#include "security_log/security_archive.hpp"
#include "core/security/security_event.hpp"
#include "security_log/security_verify.hpp"
#include "db/entities/security/events.hpp"
#include "db/entities/security/settings.hpp"
#include "db/pool.hpp"
#include "error/security_intent.hpp"
#include "error/security_log.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::security_log {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::core::security::security_log";

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// --- The event record --------------------------------------------------------------------------

// The code of a JSON string that names an event type; otherwise "invalid type: …, expected a
// string" or "unknown security event type: {}".
Result<SecurityEventType, std::string> parse_security_event_type(const nlohmann::json& value);

// The category or severity filter of a request: one code or an array of codes. Null or absent
// gives no filter; anything else that is not one of those fails with "data did not match any
// variant of untagged enum OneOrMany".
template <class T>
struct OneOrMany {
  static Result<std::optional<std::vector<T>>, std::string> deserialize(const nlohmann::json* value);
};
extern template struct OneOrMany<EventCategory>;
extern template struct OneOrMany<EventSeverity>;

// The JSON form of a stored event's own columns: 14 keys in ascending order, no category or severity.
nlohmann::json security_event_fields_json(const db::entities::security::SecuritySecurityEventLogRow& event);
// The same with the caller's "acknowledged": 15 keys.
nlohmann::json security_event_to_json(const db::entities::security::SecurityEventListRow& row);

// --- The hash chain ----------------------------------------------------------------------------

// The predecessor text of the first link of a chain.
inline constexpr std::string_view kGenesis = "GENESIS";

// SHA-256 (64 lower-case hex digits) of the nine values joined by "|". The verifier and outside
// verifiers recompute it from the stored row; the input never changes.
std::string compute_record_hash(std::string_view prev_hash, std::int64_t id, std::string_view ts,
                                std::string_view event_type, std::string_view category_code,
                                std::string_view severity_code, std::string_view user_id, std::string_view result,
                                std::string_view details);

// The first 12 hex digits of the text's SHA-256: a console token's stand-in in the log.
std::string token_fingerprint(std::string_view text);

// The instant with the sub-microsecond part dropped (towards the past).
db::entities::Timestamp truncate_to_micros(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with the offset written "+00:00": no fraction for a whole second, else 3
// digits for whole milliseconds, 6 for microseconds (and 9 for nanoseconds).
std::string format_rfc3339_utc(db::entities::Timestamp ts);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// The details as hashed: compact JSON with keys in ascending byte order at every level; empty
// when there are none or they cannot be written as JSON.
std::string details_hash_text(const std::optional<nlohmann::json>& details);

// The client address as a host network (/32, /128); none for absent or unreadable text, the
// latter with the warning "Invalid remote_ip '{}': {}".
std::optional<db::entities::security::Inet> parse_remote_ip(const std::optional<std::string>& text);

// The category and severity an event is stored with, and the codes its hash carries. The codes
// are always those of the rows with the stored ids (empty when there is no such row), exactly
// what a verifier derives from the stored row.
struct EventClassification {
  std::string category_code;
  std::string severity_code;
  std::int16_t category_id = 3;
  std::int16_t severity_id = 6;
};

// The ids stored for a type that has no catalogue row (or whose row could not be read).
inline constexpr std::int16_t kFallbackCategoryId = 3;
inline constexpr std::int16_t kFallbackSeverityId = 6;

// --- The writer's queue ------------------------------------------------------------------------

namespace detail {
struct EventChannel;
}

// A sending end of the writer's queue. Copies share it; the queue closes once no sending end is
// left, and the writer then drains what is queued and ends.
class SecurityEventSender {
 public:
  SecurityEventSender() = default;
  explicit operator bool() const noexcept { return token_ != nullptr; }

  struct Token;

 private:
  friend class SecurityLog;
  explicit SecurityEventSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};

// --- The log -----------------------------------------------------------------------------------

// What the log uses of the services context.
struct SecurityLogDeps {
  boost::asio::any_io_executor executor;
  // The security database; absent only when start-up could not open it.
  std::optional<db::PgPool> pool;
  // Absent when SMTP_HOST is not set.
  std::optional<nivaro_smtp::Mailer> mailer;
  std::shared_ptr<core::runtime::BlockingPool> mail_pool;
  std::shared_ptr<core::runtime::BlockingPool> file_pool;
  // SECURITY_INTENT_WRITE_TIMEOUT_SECS
  std::uint64_t intent_write_timeout_secs = 2;
  // The archive directory when security_log_archive_path is not set.
  std::string default_archive_dir = std::string(kDefaultArchiveDir);
};

// The context's pools, mailer, blocking pools and timeout, on the executor of its task group; the
// default archive directory is the export area's "security-archive" directory.
SecurityLogDeps security_log_deps(const services::Services& services);

struct SecurityLogOptions {
  // Events waiting for the writer; an event emitted while the queue is full is dropped, counted
  // and logged at ERROR.
  std::size_t queue_capacity = 65536;
  // Tries of one append by the writer before the event is given up (counted and logged).
  unsigned append_attempts = 4;
  // Pause before the first retry, doubled before each further one.
  std::chrono::milliseconds retry_backoff{250};
  // Committed events waiting for the notification decision, and mails waiting to be sent.
  std::size_t notify_queue_capacity = 4096;
  std::size_t mail_queue_capacity = 1024;
  // Mails sent in any 60 seconds at most; further mails wait in their queue.
  std::uint32_t mails_per_minute = 60;
  // The archive task: first pass after `archive_initial_delay`, then every `archive_period`.
  std::chrono::seconds archive_initial_delay{60};
  std::chrono::seconds archive_period{3600};
  // Progress of a verification run reaches its row this often.
  std::chrono::milliseconds progress_interval{3000};
  // Rows per verification worker (up to 16 workers).
  std::int64_t rows_per_worker = kRowsPerWorker;
  // The free space of the file system that holds a path (statvfs by default).
  std::function<DiskSpace(const std::string& path)> disk_space;
  // The wall clock: event times, the archive's current month, mail times and the mail cap.
  SystemClock clock;
};

class SecurityLog : public std::enable_shared_from_this<SecurityLog> {
 public:
  static std::shared_ptr<SecurityLog> create(SecurityLogDeps deps, SecurityLogOptions options = {});
  ~SecurityLog();
  SecurityLog(const SecurityLog&) = delete;
  SecurityLog& operator=(const SecurityLog&) = delete;

  // Start-up in one call: the writer and its sender, the archive task, the verification shutdown
  // token and the recovery of runs left running by an earlier process.
  boost::asio::awaitable<void> start();
  // Shutdown in one call, each stage bounded: the verification run (10 s), the archive task, the
  // writer's queue (30 s, "Security event writer flush timed out after 30s"), the notification.
  boost::asio::awaitable<void> shutdown();

  // --- The writer ---

  // A new queue and the writer task that drains it; the caller stores the sending end with
  // set_security_event_sender. Once only: a second call returns an empty sender.
  SecurityEventSender spawn_security_event_writer();
  // "Security event sender already set" when the slot holds one.
  Result<void, std::string> set_security_event_sender(SecurityEventSender sender);
  // Empties the slot; the writer ends once it has written what is queued.
  void close_security_event_sender();
  // Queues the event for the writer; never waits. A dropped event is counted and logged at ERROR.
  void emit_security_event(SecurityEvent event);
  // Waits at most `bound` for the writer task to end; true when it did (or never ran).
  boost::asio::awaitable<bool> wait_for_writer(std::chrono::steady_clock::duration bound);
  // Closes the sender slot and gives the writer `bound` to write what is queued. True when it
  // ended normally ("Security event writer flushed and stopped") or never ran; false when it ended
  // by an exception ("Security event writer task panicked: {}") or the bound passed, in which case
  // it logs "Security event writer flush timed out after {}s" and cancels the writer.
  boost::asio::awaitable<bool> flush_writer(std::chrono::seconds bound = std::chrono::seconds(30));

  // Appends one event as the next link of the chain and returns its id: one transaction under
  // the advisory lock "security_event_chain". `deadline` bounds every database call of it.
  boost::asio::awaitable<Result<std::int64_t, error::SecurityIntentError>> append_security_event(
      SecurityEvent event, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The append awaited by a caller that must not act without the record, bounded by
  // SECURITY_INTENT_WRITE_TIMEOUT_SECS: IntentUnavailable "durable write timed out after {}s" or
  // IntentUnavailable with the append's error.
  boost::asio::awaitable<Result<void, error::SecurityIntentError>> write_security_event_durably(SecurityEvent event);

  // The classification of a type as the writer stores and hashes it (see EventClassification).
  boost::asio::awaitable<Result<EventClassification, db::DbError>> resolve_event_classification(
      SecurityEventType type, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Events lost since start: refused by a full queue, emitted without a writer, or not written
  // after every try.
  std::uint64_t dropped_events() const noexcept;
  std::size_t queued_events() const;

  // --- The archive ---

  // Starts the hourly archive task (once); false when it runs already or the log is shutting down.
  bool spawn_security_archive_task();
  // One pass (see security_archive.hpp); fails only when the settings, the table size or the
  // oldest event cannot be read, or the archive directory is refused.
  boost::asio::awaitable<Result<void, std::string>> run_archive_iteration();

  // --- The e-mail notification ---

  // Mails and notifications lost because their queue was full.
  std::uint64_t dropped_mails() const noexcept;
  // Decides, composes and queues the mails of one committed event (normally called by the writer
  // through the notification queue).
  boost::asio::awaitable<void> notify_security_event_email(std::string type_code, SecurityEvent event,
                                                           std::int16_t severity_id);

  // --- Verification runs ---

  // Stores the token every run's token descends from; a second token is dropped.
  void set_verification_shutdown_token(CancellationToken token);
  // Marks runs left at status 2 by an earlier process as failed; reports only through the log.
  boost::asio::awaitable<void> recover_stale_verifications();
  // Starts a run of the whole chain: its row (with the plan), none when the log is empty, or
  // VerificationAlreadyRunning / DbError with the step's text.
  boost::asio::awaitable<Result<std::optional<db::entities::security::SecurityChainVerificationRow>,
                                error::SecurityLogError>>
  start_verification(std::optional<std::int32_t> initiator, std::optional<std::string> started_by_name);
  // The active run, for the status method; none when no run is active.
  std::shared_ptr<const CurrentVerification> current_verification() const;
  // Cancels the active run and waits for it at most 10 seconds.
  boost::asio::awaitable<void> stop_verification_task(std::chrono::steady_clock::duration bound = std::chrono::seconds(10));
  // Waits at most `bound` for the run task to end; true when none is left.
  boost::asio::awaitable<bool> wait_for_verification(std::chrono::steady_clock::duration bound);

  struct State;

 private:
  explicit SecurityLog(std::shared_ptr<State> state);

  // Parts of the body of each area, in their own source files.
  boost::asio::awaitable<void> run_security_event_writer(std::shared_ptr<detail::EventChannel> channel);
  // The writer as its task runs it, keeping what ended it for flush_writer.
  boost::asio::awaitable<void> run_writer_task(std::shared_ptr<detail::EventChannel> channel);
  boost::asio::awaitable<void> run_notification_worker();
  boost::asio::awaitable<void> run_mail_worker();
  boost::asio::awaitable<void> run_security_archive_task();
  boost::asio::awaitable<void> run_verification(std::shared_ptr<CurrentVerification> run, CancellationToken token);
  boost::asio::awaitable<VerificationOutcome> verify_all_chunks(std::shared_ptr<CurrentVerification> run,
                                                                CancellationToken token);
  boost::asio::awaitable<void> report_verification_progress(std::shared_ptr<CurrentVerification> run,
                                                            CancellationToken token);
  boost::asio::awaitable<void> mark_verification_failed(std::int64_t id, std::string text);
  void emit_chain_broken_event(std::int64_t id);
  void clear_current_verification();
  void start_notification(std::string type_code, const SecurityEvent& event, std::int16_t severity_id);
  void ensure_notification_workers();
  boost::asio::awaitable<Result<bool, std::string>> archive_period(const ArchivePeriod& period);
  boost::asio::awaitable<void> finish_pending_archive(const std::string& final_path);

  std::shared_ptr<State> state_;
};

// Adds the context of an audited request to the event's details: the hypervisor of a VM, the
// storage pools of a tenant or of a node. Never fails; a failed lookup adds nothing.
boost::asio::awaitable<void> enrich_audit_details(db::PgPool main_pool, std::string_view method,
                                                  const nlohmann::json& params, SecurityEvent& event);

}  // namespace ndd::security_log
