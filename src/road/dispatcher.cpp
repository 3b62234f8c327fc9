/*
 * Brings the dispatcher up, keeps its AMQP consumers running and takes the process down in order
 * once SIGTERM or SIGINT arrives. Start-up fills and installs the shared services, attaches the
 * security log's writer, checks the marker left by the previous run, spawns background tasks and
 * awaits the recoveries before the first consumer attempt. From then on a loop races the signal
 * against one attempt at a time, pausing between attempts. The signal leads to a staged stop,
 * whose last act, the clean marker, depends on the stop event having been recorded.
 */
#include "road/dispatcher.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "completion/reply_marks.hpp"
#include "security_log/security_log.hpp"
#include "road/mgmt_reply.hpp"
#include "road/recovery_pass.hpp"
#include "background/schedule.hpp"
#include "background/service_lifecycle.hpp"
#include "road/shutdown.hpp"
#include "background/async_timeout.hpp"
#include "background/kept_marks.hpp"
#include "road/instance.hpp"
#include "background/startup_recoveries.hpp"
#include "stores/request_stores.hpp"
#include "stores/timeout_scan.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::road {

namespace asio = boost::asio;
using error::DispatcherError;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

// Suspends only the calling coroutine; the timer lives in this coroutine's frame, so it outlasts
// the wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Start and stop events share this shape: the result is "success" for both, and what sets them
// apart is the type and the reason in the details.
core::security::SecurityEvent lifecycle_event(security_log::SecurityEventType type, background::EventReason reason) {
  core::security::SecurityEvent e;
  e.event_type = type;
  e.result = "success";
  e.details = background::reason_details(reason);
  return e;
}

// The parts of the context the core fills when start-up (or a test) did not.
void complete_context(services::Services& s, const asio::any_io_executor& ex, const BackgroundEntries& background) {
  // Only null members are filled, so an object supplied by the caller stays in place. The task
  // group s.tasks is not created here although run and shutdown dereference it, so it must be set
  // beforehand.
  if (!s.mgmt_reply) s.mgmt_reply = std::make_shared<MgmtReplyChannel>(ex);
  if (!s.recovery)
    s.recovery = RecoveryPass::create({.request_network_inventory = background.request_network_inventory,
                                       .tasks = s.tasks});
  // Comes last because the log's dependencies are drawn from the services as filled so far.
  if (!s.security_log) s.security_log = security_log::SecurityLog::create(security_log::security_log_deps(s));
}

// The stop after the signal: consumers, requests in flight (this instance's reply consumers
// still going), those reply consumers, background tasks, the replied marks they left unwritten
// (kept for the next start when they cannot be written), the channels the abandoned attempt held,
// then the security log and the marker.
asio::awaitable<void> shutdown(services::Services& s, core::runtime::TaskGroup& consumers,
                               core::runtime::TaskGroup& requests, ConsumerGroups replies,
                               ConsumerAttempts& attempts, completion::ReplyMarks* marks, ShutdownBounds bounds) {
  NLOG_INFO(kLogTarget, "Shutdown signal received, stopping dispatcher");
  co_await stop_in_order(consumers, requests, replies, *s.tasks, bounds);
  // Requests and retries have ended: whatever they could not write is written now, or named and
  // kept for the next start (their replies went out).
  if (marks) {
    // What finish returns is what could not be written within bounds.marks. Those marks go to the
    // local SQLite store if it is open, and write_kept_marks picks them up in the next run.
    auto left = co_await marks->finish(bounds.marks);
    if (!left.empty() && s.sqlite.is_open()) co_await background::keep_marks_for_next_start(s.sqlite, std::move(left));
  }
  // Waits until the requests have been stopped, because closing a channel hands its unacknowledged
  // deliveries back to the broker, which may deliver them again at once.
  co_await attempts.close_held_channels();
  s.mgmt_reply->clear_mgmt_reply_channel();

  auto& log = *s.security_log;
  co_await log.shutdown();
  // Awaited for its result instead of emitted like the start event, since the marker below may
  // change only once this event is recorded.
  auto stopped = co_await log.write_security_event_durably(
      lifecycle_event(security_log::SecurityEventType::SystemServiceStopped, background::EventReason::ShutdownSignal));
  if (!stopped) {
    NLOG_ERROR(kLogTarget,
               "Failed to record service stop event, marker stays running (next start will report an unclean "
               "shutdown): {}",
               stopped.error().to_string());
    co_return;
  }
  // Reached only with the stop event recorded, so a clean marker implies a recorded stop. A
  // failure here is logged and does not change what run returns.
  if (auto marked = co_await background::mark_service_stopped(s.sqlite); !marked)
    NLOG_ERROR("nivaro_dedezu_dispatcher::dispatcher::service_lifecycle",
               "Failed to mark clean shutdown in lifecycle marker: {}", marked.error().to_string());
}

}  // namespace

asio::awaitable<Result<void, DispatcherError>> Dispatcher::run(std::shared_ptr<services::Services> services,
                                                               ShutdownBounds bounds) {
  co_return co_await run(std::move(services), DispatcherWiring{}, bounds);
}

// Returns an error only when the configuration, the services or the security event sender cannot
// be set. Later failures are logged or retried, and a signalled stop returns success. Both
// services and wiring are held by value, so the references taken from them below stay valid across
// suspensions.
asio::awaitable<Result<void, DispatcherError>> Dispatcher::run(std::shared_ptr<services::Services> services,
                                                               DispatcherWiring wiring, ShutdownBounds bounds) {
  using namespace asio::experimental::awaitable_operators;
  using R = Result<void, DispatcherError>;
  auto executor = co_await asio::this_coro::executor;
  if (auto stored = config::Config::set_global(services->config); !stored)
    co_return unexpected(DispatcherError::ConfigError(stored.error()));
  complete_context(*services, executor, wiring.background);
  // Follows complete_context so that the installed services already have their gaps filled.
  if (auto stored = services::install_services(services); !stored) co_return unexpected(std::move(stored.error()));
  // Installed before any start-up work, so that a signal during start-up still ends in the
  // orderly stop; one arriving between two consumer attempts waits for the next one.
  asio::signal_set signals(executor, SIGTERM, SIGINT);
  auto& s = *services;
  auto& log = *s.security_log;

  // The sender has to be attached before the start event is emitted below.
  if (auto sender = log.spawn_security_event_writer(); !sender) {
    co_return unexpected(DispatcherError::ConfigError("Security event sender already set"));
  } else if (auto set = log.set_security_event_sender(std::move(sender)); !set) {
    co_return unexpected(DispatcherError::ConfigError(set.error()));
  }

  // Judges the previous run, so it is awaited before this run announces its own start.
  co_await background::check_service_lifecycle_marker(s.sqlite, log);
  log.emit_security_event(
      lifecycle_event(security_log::SecurityEventType::SystemServiceStarted, background::EventReason::ProcessStart));

  auto& bg = wiring.background;
  if (bg.run_maintenance_loop) s.tasks->spawn("maintenance loop", bg.run_maintenance_loop());
  if (bg.timer_tick)
    s.tasks->spawn("timer loop", background::run_on_schedule(bg.timer_tick, wiring.timer_delay, wiring.timer_period));
  // Spawned, not awaited: the consumers may start while this pass is still going.
  s.tasks->spawn("initial recovery pass", start_initial_recovery_pass(s.recovery));
  if (bg.start_stor_refeeder) bg.start_stor_refeeder();
  if (bg.prepare_stores) co_await bg.prepare_stores();
  co_await background::recover_image_imports(
      s.postgres, s.sqlite, instance_name(s.config),
      static_cast<std::int64_t>(background::async_timeout_settings(s.config).abandoned_after_secs()));
  // Precedes the limbo pass, so that requests whose replies went out in the previous run have
  // their marks in Postgres before unfinished ones are looked for.
  if (s.sqlite.is_open()) co_await background::write_kept_marks(s.postgres, s.sqlite);
  {
    stores::RequestStores stores;
    // Without a usable SQLite connection there is no timeout scan, so the limbo pass is skipped
    // and start-up carries on.
    if (auto set = stores.set_sqlite_connection(s.sqlite); set) {
      const auto scan = stores.timeout_scan();
      co_await background::finalise_requests_in_limbo(s.postgres, scan, instance_name(s.config),
                                          std::chrono::seconds(background::async_timeout_settings(s.config).abandoned_after_secs()));
    }
  }
  if (bg.recover_deleting) co_await bg.recover_deleting();
  if (bg.abort_stale_image_imports) s.tasks->spawn("image-import abort-stale", bg.abort_stale_image_imports());
  log.spawn_security_archive_task();
  NLOG_INFO(kLogTarget, "Security archive background task spawned");
  log.set_verification_shutdown_token(security_log::CancellationToken());
  co_await log.recover_stale_verifications();

  NLOG_INFO(kLogTarget, "Starting consumer for dispatch queue (prefetch_count: {})", s.config.amqp_prefetch_count);
  // The consumer loops and the tasks handling their deliveries; the shutdown stops them in that
  // order, the reply queues this instance's commands name last, before the background tasks.
  core::runtime::TaskGroup consumers(executor, "consumers");
  core::runtime::TaskGroup requests(executor, "requests");
  core::runtime::TaskGroup reply_consumers(executor, "reply consumers");
  core::runtime::TaskGroup replies(executor, "replies");
  const ConsumerGroups own_replies{reply_consumers, replies};
  // Declared after the four task groups it is given, so it is destroyed before them.
  ConsumerAttempts attempts(services, std::move(wiring.core), std::move(wiring.callbacks),
                            std::move(wiring.migrations), ConsumerGroups{consumers, requests},
                            ConsumerAttempts::Options{.replies = own_replies});
  for (;;) {
    // The first side to finish cancels the other. Index 0 means a signal arrived and the attempt
    // was abandoned, leaving its channels to close_held_channels; index 1 carries the attempt's
    // own result.
    auto outcome = co_await (signals.async_wait(asio::use_awaitable) || attempts.run_consumer_attempt());
    if (outcome.index() == 0) break;
    // A success value means the consumers had started and later ended; an error means they never
    // got going. Both lead to another attempt.
    if (auto& ended = std::get<1>(outcome); ended)
      NLOG_WARN(kLogTarget, "AMQP consumers stopped; restarting");
    else
      NLOG_ERROR(kLogTarget, "Failed to initialize AMQP topology/consumers: {}", ended.error().to_string());
    // The pause does not watch for signals, but the signal set queues them. With a pause of 5 s, a
    // signal arriving after 1 s is acted on about 4 s later, when the next wait completes at once
    // and cancels the attempt begun beside it.
    co_await sleep_for(wiring.restart_pause);
  }
  co_await shutdown(s, consumers, requests, own_replies, attempts, wiring.reply_marks.get(), bounds);
  co_return R{};
}

}  // namespace ndd::road
