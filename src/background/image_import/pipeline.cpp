/*
 * Takes queued image imports through to a settled result, which lands in three places: the OS
 * profile in PostgreSQL, a security event and the queue row. spawn starts at most one orchestrate
 * task; it claims records until the queue is empty and hands each to run_one, which draws an
 * epoch, stamps the run, calls run_image_import_job and acts on its outcome. Errors end in
 * fail_import_row, exceptions in a path of their own. abort_stale is separate: it compares the
 * distributor's jobs with the recorded runs. Both sides share the gate, held while either works,
 * and the seed epoch.
 */
#include "background/image_import/pipeline.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "background/image_import/events.hpp"
#include "config/config.hpp"
#include "core/runtime/task_group.hpp"
#include "db/entities/image_import/runs.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/request_stores.hpp"
#include "core/security/emit.hpp"

namespace ndd::background::image_import {

namespace asio = boost::asio;
namespace runs = db::entities::image_import;
using core::security::SecurityEvent;
using core::security::SecurityEventType;
using error::DispatcherError;
using nlohmann::json;

namespace {

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The timer's error lands in `ignored`, so a cancelled wait returns early instead of throwing. A
// caller that must tell the two apart asks the cancellation state, as abort_stale does.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

SecurityEvent image_import_event(const ImageImportRecord& record, ImportOutcomeKind kind, const json& extra) {
  SecurityEvent event;
  switch (kind) {
    case ImportOutcomeKind::Imported: event.event_type = SecurityEventType::ConfigImageImported; break;
    case ImportOutcomeKind::Partial: event.event_type = SecurityEventType::ConfigImageImportPartial; break;
    case ImportOutcomeKind::Failed: event.event_type = SecurityEventType::ConfigImageImportFailed; break;
    case ImportOutcomeKind::ChecksumMismatch: event.event_type = SecurityEventType::IntegrityImageSha256Mismatch; break;
  }
  // Partial counts as "success": at least the import ended usable, and event_type carries the
  // difference. Failed and ChecksumMismatch both give "failure".
  event.result = kind == ImportOutcomeKind::Imported || kind == ImportOutcomeKind::Partial ? "success" : "failure";
  event.user_id = record.caller.uid;
  event.username = record.caller.username;
  event.object_type = "os_image";
  event.object_id = record.os_profile_id.to_string();
  event.object_name = record.item_name;
  event.remote_ip = record.caller.remote_ip;
  event.request_id = core::Uuid::parse(record.rpc_id);
  json details = json::object();
  details["library_id"] = record.library_id;
  details["item_name"] = record.item_name;
  details["version"] = record.version;
  details["is_cluster_shared"] = record.caller.is_cluster_shared;
  details["vdc_ids"] = record.caller.vdc_ids;
  // Merged last, so a key in `extra` replaces the same key set above; an `extra` that is not an
  // object adds nothing.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) details[it.key()] = it.value();
  event.details = std::move(details);
  return event;
}

struct ImageImportPipeline::State {
  explicit State(const asio::any_io_executor& executor) : gate(executor, 1) {}
  // A one-slot channel is the orchestrator's lock: the running job and the stale sweep are the
  // only receivers of the event channel, one at a time.
  Gate gate;
  // Guards `seed` alone, which epoch_seed may read from another thread; the gate does its own
  // synchronisation.
  mutable std::mutex mutex;
  std::optional<std::int64_t> seed;
};

std::shared_ptr<ImageImportPipeline> ImageImportPipeline::create(PipelineDeps deps) {
  // The constructor is private, out of reach of make_shared. Going through here also guarantees a
  // shared_ptr owner, without which shared_from_this in spawn would throw.
  return std::shared_ptr<ImageImportPipeline>(new ImageImportPipeline(std::move(deps)));
}

ImageImportPipeline::ImageImportPipeline(PipelineDeps deps)
    : deps_(std::move(deps)), state_(std::make_unique<State>(deps_.tasks->executor())) {}

// Defined here and not in the header because unique_ptr needs the complete State to delete it.
ImageImportPipeline::~ImageImportPipeline() = default;

std::optional<std::int64_t> ImageImportPipeline::epoch_seed() const {
  std::lock_guard lock(state_->mutex);
  return state_->seed;
}

void ImageImportPipeline::emit(SecurityEvent event) const {
  core::security::emit_or_report(deps_.emit, std::move(event), kLogTarget);
}

asio::awaitable<void> ImageImportPipeline::lock() {
  // The first send fills the single slot and completes; the next one waits until unlock empties
  // it. A cancelled wait throws, so callers set up their Unlock guard only after this returns.
  co_await state_->gate.async_send(boost::system::error_code{}, asio::use_awaitable);
}

// Taking the message out frees the slot, and a sender waiting in lock() gets it. Does not suspend,
// so a destructor can call it.
void ImageImportPipeline::unlock() { state_->gate.try_receive([](boost::system::error_code) {}); }

// The seed is the first epoch this process draws; every later one is greater, every epoch of an
// earlier run of this instance smaller.
asio::awaitable<Result<std::int64_t, DispatcherError>> ImageImportPipeline::draw_epoch() {
  // The mutex is taken only after this await, so it is never held across a suspension.
  auto epoch = co_await deps_.postgres.tx([&](db::Tx& tx) { return runs::next_import_epoch(tx, deps_.owner); });
  if (!epoch) co_return unexpected(DispatcherError::DatabaseError(epoch.error().text()));
  std::lock_guard lock(state_->mutex);
  // Only the first draw sets the seed. If the draws are 42 and then 43, both are returned to their
  // callers, but the seed stays 42.
  if (!state_->seed) {
    state_->seed = *epoch;
    NLOG_WITH(nivaro_observability::Level::Info, kLogTarget, ({{"epoch_seed", *epoch}}),
              "image-import orchestrator initialized");
  }
  co_return *epoch;
}

void ImageImportPipeline::spawn() {
  bool idle = false;
  // Of several concurrent callers only the one that turns false into true goes on. The others may
  // return at once, because orchestrate looks at the queue again after it clears the flag.
  if (!running_.compare_exchange_strong(idle, true)) return;
  // If no task starts, orchestrate's Idle guard cannot clear the flag, so it is cleared here; left
  // set, it would turn every later spawn into a no-op.
  if (!deps_.tasks || !deps_.tasks->spawn("image import orchestrator", orchestrate(shared_from_this())))
    running_ = false;
}

namespace {
std::mutex installed_mutex;
// Weak, so that this global does not keep a pipeline alive after its owner lets go of it.
std::weak_ptr<ImageImportPipeline> installed;
}  // namespace

void install_image_import_pipeline(std::weak_ptr<ImageImportPipeline> pipeline) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(pipeline);
}

void spawn_image_import_job() {
  std::shared_ptr<ImageImportPipeline> pipeline;
  {
    std::lock_guard lock(installed_mutex);
    // The shared_ptr keeps the pipeline alive through spawn, which runs after the mutex is
    // released. An expired or never installed pipeline gives null, and the call does nothing.
    pipeline = installed.lock();
  }
  if (pipeline) pipeline->spawn();
}

// Static with `self` as a parameter: the coroutine frame owns a reference, so the pipeline cannot
// go away while the task is suspended.
asio::awaitable<void> ImageImportPipeline::orchestrate(std::shared_ptr<ImageImportPipeline> self) {
  // Also when the task is dropped half way.
  struct Idle {
    std::atomic<bool>& running;
    bool armed = true;
    ~Idle() {
      if (armed) running = false;
    }
  } idle{self->running_};
  const auto queue = self->deps_.stores->image_imports();
  // Waits here while abort_stale holds the gate, so nothing is claimed during a sweep. The inner
  // scope releases the gate before the flag is cleared below.
  co_await self->lock();
  {
    struct Unlock {
      ImageImportPipeline& p;
      ~Unlock() { p.unlock(); }
    } unlock{*self};
    for (;;) {
      auto claimed = co_await queue.claim_next();
      // Two levels to tell apart: an empty `claimed` is a store error, an empty `*claimed` a queue
      // with nothing waiting.
      if (!claimed) {
        NLOG_ERROR(kLogTarget, "image-import: claim_next failed: {}", claimed.error().to_string());
        // Slows down the retry: after the break, has_created may start a new orchestrator straight
        // away if records still wait.
        co_await sleep_for(std::chrono::seconds(1));
        break;
      }
      if (!*claimed) break;
      co_await self->run_one(std::move(**claimed));
    }
  }
  // Disarmed first, since from the next line on the flag may belong to a new orchestrator; the
  // guard's destructor would otherwise clear it under that one.
  idle.armed = false;
  // Must come before has_created. The other way round, an import queued between the look and the
  // clear would find the flag set, start nothing, and stay waiting when this task ends.
  self->running_ = false;
  // An import queued after the last claim found this task still marked running.
  if (auto waiting = co_await queue.has_created(); waiting && *waiting) self->spawn();
}

// A failure is only logged: the row stays in the queue, and the caller is not told.
asio::awaitable<void> ImageImportPipeline::remove_queue_row(const std::string& rpc_id) {
  if (auto removed = co_await deps_.stores->image_imports().remove(rpc_id); !removed)
    NLOG_ERROR(kLogTarget, "image-import: remove queue row {} failed: {}", rpc_id, removed.error().to_string());
}

asio::awaitable<void> ImageImportPipeline::fail_import_row(const ImageImportRecord& record, const std::string& text) {
  auto failed = co_await deps_.postgres.tx([&](db::Tx& tx) {
    // The rpc_id and epoch go along as guards, so the mark touches the profile only for this run.
    // The result is the number of profiles changed, 0 meaning that the run had nothing left to
    // fail.
    return runs::fail_importing_profile(tx, record.os_profile_id, "job_error", text, record.rpc_id, record.job_epoch);
  });
  if (!failed) {
    NLOG_ERROR(kLogTarget, "image-import: fail_import_row {} failed: {}", record.os_profile_id.to_string(),
               failed.error().text());
    // The event goes out even though the mark was not saved. The queue row is kept, as it is then
    // the remaining trace of an import whose profile still says importing.
    emit(image_import_event(record, ImportOutcomeKind::Failed, json{{"reason", "job_error"}, {"error", text}}));
    NLOG_ERROR(kLogTarget, "image-import: keeping queue row {} — failed-mark not persisted (restart recovery)",
               record.rpc_id);
    co_return;
  }
  // A profile that is no longer importing was settled already (a completed import whose queue
  // row could not go, say), and one another run took over is that run's: either outcome stands.
  if (*failed == 0)
    NLOG_WARN(kLogTarget, "image-import {}: os_profile {} already settled, left as it is", record.rpc_id,
              record.os_profile_id.to_string());
  else
    emit(image_import_event(record, ImportOutcomeKind::Failed, json{{"reason", "job_error"}, {"error", text}}));
  co_await remove_queue_row(record.rpc_id);
}

asio::awaitable<void> ImageImportPipeline::run_one(ImageImportRecord record) {
  // The job gets `record` by mutable reference and may have changed it before it throws; the
  // exception path works from this untouched copy.
  const ImageImportRecord claimed = record;
  std::optional<std::string> job_error;
  // C++ allows no co_await inside a catch handler, so the handler just sets this flag and the
  // asynchronous settling follows after it.
  bool panicked = false;
  try {
    auto epoch = co_await draw_epoch();
    if (!epoch) {
      job_error = epoch.error().to_string();
    } else {
      // The record takes the epoch once its run holds it: a fail mark before that is guarded on
      // the run as the enqueue wrote it.
      auto stamped = co_await deps_.postgres.tx([&](db::Tx& tx) {
        return runs::claim_import_run(tx, record.os_profile_id, record.rpc_id, deps_.owner, *epoch);
      });
      // From here on the fail marks below carry the new epoch. If the stamp failed, the record
      // keeps its old epoch, which is what its profile is still guarded on.
      if (stamped && *stamped) record.job_epoch = *epoch;
      if (!stamped) {
        job_error = DispatcherError::DatabaseError(stamped.error().text()).to_string();
      } else if (!*stamped) {
        // Somebody else has settled the profile, so there is no outcome to report: the queue row
        // goes, without an event.
        NLOG_WARN(kLogTarget, "image-import {}: os_profile {} is no longer importing, import dropped", record.rpc_id,
                  record.os_profile_id.to_string());
        co_await remove_queue_row(record.rpc_id);
        // The queue row gets the drawn epoch before the download begins; if that cannot be stored,
        // the job is not started and the import fails.
        co_return;
      } else if (auto written = co_await deps_.stores->image_imports().upsert(record); !written) {
        job_error = written.error().to_string();
      }
    }
    if (!job_error) {
      auto outcome = co_await run_image_import_job(deps_, record);
      if (!outcome) {
        job_error = outcome.error().to_string();
      } else if (*outcome == ImportJobOutcome::Completed) {
        // Completed says only that the job ran to its end. Whether the image is usable is read
        // back from the profile: "partial_active", for example, becomes Partial with result
        // "success". A failed read, a missing row or any other state is reported as Failed.
        auto row = co_await deps_.postgres.tx(
            [&](db::Tx& tx) { return runs::fetch_import_outcome(tx, record.os_profile_id); });
        std::optional<runs::ImportOutcomeRow> found = row ? std::move(*row) : std::nullopt;
        ImportOutcomeKind kind = ImportOutcomeKind::Failed;
        std::string state = "failed";
        if (found && found->state == "active") {
          kind = ImportOutcomeKind::Imported;
          state = "active";
        } else if (found && found->state == "partial_active") {
          kind = ImportOutcomeKind::Partial;
          state = "partial_active";
        }
        json extra{{"state", state}};
        if (found && found->fail_reason) extra["reason"] = *found->fail_reason;
        if (found && found->fail_error) extra["error"] = *found->fail_error;
        emit(image_import_event(record, kind, extra));
        // A failed removal becomes a job_error on purpose: fail_import_row then finds the profile
        // settled, changes 0 rows, sends no second event and tries the removal again.
        if (auto removed = co_await deps_.stores->image_imports().remove(record.rpc_id); !removed)
          job_error = removed.error().to_string();
      } else if (*outcome == ImportJobOutcome::DownloadFailed) {
        if (auto removed = co_await deps_.stores->image_imports().remove(record.rpc_id); !removed)
          job_error = removed.error().to_string();
      } else {
        NLOG_WARN(kLogTarget, "image-import job {} lost at distributor → failed (no retry)", record.rpc_id);
        const std::string id = core::Uuid::random_v4().to_string();
        json abort{{"id", id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-abort"},
                   {"params", {{"rpc_id", record.rpc_id}}}};
        // Best effort: the distributor may be gone altogether, so a failed send is logged at debug
        // and the profile is failed regardless.
        if (auto sent = co_await deps_.to_distributor(id, std::move(abort)); !sent)
          NLOG_DEBUG(kLogTarget, "image-import: abort on lost {} failed: {}", record.rpc_id, sent.error().to_string());
        auto failed = co_await deps_.postgres.tx([&](db::Tx& tx) {
          return runs::fail_importing_profile(tx, record.os_profile_id, "distributor_lost", std::nullopt, record.rpc_id,
                                              record.job_epoch);
        });
        if (!failed) {
          job_error = DispatcherError::DatabaseError(failed.error().text()).to_string();
        } else {
          // No event when 0 rows changed, as the profile was settled elsewhere; the queue row goes
          // in either case.
          if (*failed > 0) emit(image_import_event(record, ImportOutcomeKind::Failed, json{{"reason", "distributor_lost"}}));
          if (auto removed = co_await deps_.stores->image_imports().remove(record.rpc_id); !removed)
            job_error = removed.error().to_string();
        }
      }
    }
  } catch (const std::exception& e) {
    panicked = true;
    NLOG_ERROR(kLogTarget, "image-import job {} panicked → failing (no restart): {}", claimed.rpc_id, e.what());
  }
  if (panicked) {
    emit(image_import_event(claimed, ImportOutcomeKind::Failed, json{{"reason", "job_panic"}}));
    auto failed = co_await deps_.postgres.tx([&](db::Tx& tx) {
      // Identity comes from the copy but the epoch from `record`: once the run is stamped, a mark
      // with the epoch as claimed would no longer match the profile.
      return runs::fail_importing_profile(tx, claimed.os_profile_id, "job_panic", std::nullopt, claimed.rpc_id,
                                          record.job_epoch);
    });
    // The row is removed only once the mark is saved; otherwise it stays as the record of an
    // unsettled import. A failed removal is ignored.
    if (failed) (void)co_await deps_.stores->image_imports().remove(claimed.rpc_id);
    co_return;
  }
  if (job_error) {
    NLOG_ERROR(kLogTarget, "image-import job {} error → failing: {}", record.rpc_id, *job_error);
    co_await fail_import_row(record, *job_error);
  }
}

asio::awaitable<void> ImageImportPipeline::abort_stale(std::chrono::milliseconds delay,
                                                       std::chrono::milliseconds window) {
  co_await sleep_for(delay);
  // sleep_for hides a cancellation, so it is checked here before anything is sent to the
  // distributor.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  const std::string id = core::Uuid::random_v4().to_string();
  if (auto sent = co_await deps_.to_distributor(id, json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-status"}});
      !sent) {
    NLOG_DEBUG(kLogTarget, "image-import abort-stale: status poll failed: {}", sent.error().to_string());
    co_return;
  }
  // Held until the sweep returns, by whichever path, so no import of this pipeline is claimed
  // while jobs are being judged.
  co_await lock();
  struct Unlock {
    ImageImportPipeline& p;
    ~Unlock() { p.unlock(); }
  } unlock{*this};
  std::optional<std::int64_t> seed = epoch_seed();
  if (!seed) {
    // No import has drawn an epoch yet, so the sweep draws the seed itself. If it gets 42, a
    // leftover job with epoch 41 counts as earlier, while a later run of this process gets at
    // least 43.
    auto drawn = co_await draw_epoch();
    if (!drawn) {
      NLOG_DEBUG(kLogTarget, "image-import abort-stale: epoch unavailable: {}", drawn.error().to_string());
      co_return;
    }
    seed = *drawn;
  }
  // The window limits the wait for the snapshot and starts here, after gate and epoch. Other
  // events are taken off the channel and dropped without extending it; if none is a snapshot in
  // time, the sweep ends with nothing aborted.
  const auto until = std::chrono::steady_clock::now() + window;
  std::optional<StatusSnapshot> snapshot;
  while (!snapshot) {
    auto event = co_await deps_.events->receive(until);
    if (!event) co_return;
    if (auto* s = std::get_if<StatusSnapshot>(&*event)) snapshot = std::move(*s);
  }
  for (const auto& job : snapshot->jobs) {
    auto run = co_await deps_.postgres.tx(
        [&](db::Tx& tx) { return runs::fetch_import_run_by_rpc(tx, job.rpc_id, deps_.abandoned_after_secs); });
    if (!run) {
      NLOG_DEBUG(kLogTarget, "image-import abort-stale: owner of {} unknown: {}", job.rpc_id, run.error().text());
      // With the owner unknown the job is left running: aborting on a guess could hit another
      // instance's import.
      continue;
    }
    // An earlier run of ours, or an import nobody runs any more; another live instance's job
    // is its own business.
    bool stale = false;
    // These three cases are stale whoever the owner is. A live run of this instance is judged by
    // epoch, and one of another instance falls through both branches and stays false.
    if (!*run || !(*run)->importing || (*run)->abandoned)
      stale = true;
    else if ((*run)->owner == deps_.owner)
      stale = job.job_epoch < *seed;
    if (!stale) continue;
    const std::string abort_id = core::Uuid::random_v4().to_string();
    json body{{"id", abort_id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-abort"},
              {"params", {{"rpc_id", job.rpc_id}}}};
    if (auto sent = co_await deps_.to_distributor(abort_id, std::move(body)); sent)
      NLOG_WARN(kLogTarget, "image-import abort-stale: aborted stale job {}", job.rpc_id);
    else
      NLOG_DEBUG(kLogTarget, "image-import abort-stale: abort {} failed: {}", job.rpc_id, sent.error().to_string());
  }
}

}  // namespace ndd::background::image_import
