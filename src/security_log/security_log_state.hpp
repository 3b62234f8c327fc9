// What one SecurityLog keeps, shared by the source files of its areas. Internal to the log.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/task_group.hpp"
#include "security_log/bounded_queue.hpp"
#include "security_log/security_log.hpp"

namespace ndd::security_log {

namespace detail {

struct EventChannel {
  explicit EventChannel(std::size_t capacity) : queue(capacity) {}
  BoundedQueue<SecurityEvent> queue;
};

struct NotifyItem {
  std::string type_code;
  SecurityEvent event;
  std::int16_t severity_id = 6;
};

struct MailItem {
  std::string recipient;
  std::string subject;
  std::string body;
};

// A failure inside a pool call: either a step of the body (its text already framed, "insert: …")
// or the pool's own (connection, BEGIN, COMMIT, deadline), which the caller frames.
struct StepError {
  std::string text;
  bool from_pool = false;

  // What the pool hands back for its own failures.
  StepError(db::DbError e) : text(e.text()), from_pool(true) {}  // NOLINT: implicit on purpose
  static StepError at(std::string_view step, const db::DbError& e) {
    StepError s(db::DbError{});
    s.text = fmt::format("{}: {}", step, e.text());
    s.from_pool = false;
    return s;
  }
  static StepError plain(std::string text) {
    StepError s(db::DbError{});
    s.text = std::move(text);
    s.from_pool = false;
    return s;
  }
};

}  // namespace detail

// The sending end's shared part: the queue closes when the last sending end goes.
struct SecurityEventSender::Token {
  explicit Token(std::shared_ptr<detail::EventChannel> c) : channel(std::move(c)) {}
  ~Token() { channel->queue.close(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  std::shared_ptr<detail::EventChannel> channel;
};

struct SecurityLog::State {
  State(SecurityLogDeps d, SecurityLogOptions o)
      : deps(std::move(d)),
        options(std::move(o)),
        writer_tasks(deps.executor, "security event writer"),
        notify_tasks(deps.executor, "security notification"),
        archive_tasks(deps.executor, "security archive"),
        verification_tasks(deps.executor, "security verification"),
        notify_queue(options.notify_queue_capacity),
        mail_queue(options.mail_queue_capacity) {}

  std::chrono::system_clock::time_point now() const { return options.clock(); }

  SecurityLogDeps deps;
  SecurityLogOptions options;

  core::runtime::TaskGroup writer_tasks;
  core::runtime::TaskGroup notify_tasks;
  core::runtime::TaskGroup archive_tasks;
  core::runtime::TaskGroup verification_tasks;

  // The sender slot and the writer.
  std::mutex sender_mu;
  std::optional<SecurityEventSender> sender;
  std::shared_ptr<detail::EventChannel> channel;
  bool writer_spawned = false;
  // What ended the writer when it ended by an exception or was aborted.
  std::optional<std::string> writer_failure;
  // The writer holds an event it has not written yet.
  std::atomic<bool> writing{false};
  std::atomic<std::uint64_t> dropped_events{0};

  // The notification: committed events waiting for the decision, then mails waiting to be sent.
  detail::BoundedQueue<detail::NotifyItem> notify_queue;
  detail::BoundedQueue<detail::MailItem> mail_queue;
  std::mutex notify_mu;
  bool notify_started = false;
  std::atomic<std::uint64_t> dropped_mails{0};
  // Send times of the last minute; touched by the mail task only.
  std::deque<std::chrono::system_clock::time_point> mail_sent;

  // The archive task.
  std::atomic<bool> archive_spawned{false};

  // Verification runs.
  mutable std::mutex verify_mu;
  std::shared_ptr<CurrentVerification> current;
  // The run lock this instance took last; a new start waits for its release to reach the server.
  std::shared_ptr<VerificationRunLock> last_run_lock;
  std::optional<CancellationToken> shutdown_token;
  bool has_run_handle = false;
};

}  // namespace ndd::security_log
