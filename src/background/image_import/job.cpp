// One run of one import: the download the distributor verifies, then each pending pool's stream.
#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "background/image_import/events.hpp"
#include "background/image_import/pipeline.hpp"
#include "config/config.hpp"
#include "db/entities/image_import/runs.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/request_stores.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "stores/vi.hpp"
#include "core/security/emit.hpp"

namespace ndd::background::image_import {

namespace asio = boost::asio;
namespace runs = db::entities::image_import;
using error::DispatcherError;
using nlohmann::json;
using stores::image_import::PoolImportStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Taking each character as unsigned char matters: std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

json pools_progress_to_json(const std::optional<PoolsProgress>& pools) {
  json out = json::object();
  if (pools)
    for (const auto& [name, pct] : *pools) out[name] = pct;
  return out;
}

std::optional<std::int32_t> pct(std::optional<std::uint16_t> p) {
  if (!p) return std::nullopt;
  return static_cast<std::int32_t>(*p);
}

// The next poll of the distributor's status, one period after the last.
struct Poll {
  // Declared before `next`, whose initialiser reads it. The next time is counted from now, not
  // from the missed one: with a 10 s period due at 10, a check at 37 polls once and sets 47, so a
  // delay causes no burst of polls.
  std::chrono::seconds period;
  Clock::time_point next = Clock::now() + period;
  bool due() {
    if (Clock::now() < next) return false;
    next = Clock::now() + period;
    return true;
  }
};

// One poll: the distributor is asked for its jobs, and this instance's runs are marked alive, so
// that no other instance takes them for abandoned while this one waits.
asio::awaitable<void> poll_status(const PipelineDeps& deps) {
  // The send result is dropped because a lost question is simply asked again one period later; the
  // answer comes back through the event channel, not here.
  const std::string id = core::Uuid::random_v4().to_string();
  (void)co_await deps.to_distributor(id, json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-status"}});
  auto touched = co_await db::PgPool(deps.postgres).tx([&](db::Tx& tx) { return runs::touch_owner_runs(tx, deps.owner); });
  if (!touched) NLOG_DEBUG(kLogTarget, "image-import: touching the runs of {} failed: {}", deps.owner, touched.error().text());
}

// Both the id and the epoch must match, so a job of another epoch under the same rpc_id is not
// taken for this run. The pointer aims into the snapshot and is good only as long as the event
// holding it.
const DistributorJobStatus* own_job(const StatusSnapshot& snapshot, const ImageImportRecord& record) {
  for (const auto& job : snapshot.jobs)
    if (job.rpc_id == record.rpc_id && job.job_epoch == record.job_epoch) return &job;
  return nullptr;
}

bool own_event(const StateEvent& e, const ImageImportRecord& record) {
  return e.rpc_id == record.rpc_id && e.job_epoch == record.job_epoch;
}

// Lost is the default, so a wait loop that ends without setting an ending reports a lost run, and
// the profile is not marked failed by it.
enum class End { Lost, Failed, Ready, Done };
struct Ending {
  End end = End::Lost;
  std::optional<std::string> reason;
  std::optional<std::string> error;
};

// Writes the failure under this run's rpc_id and epoch, and emits the security event only when a
// row changed, so a run that no longer owns the profile stays silent. The caller gets
// DownloadFailed in both cases; only a database error is returned as an error.
asio::awaitable<Result<ImportJobOutcome, DispatcherError>> fail_download(const PipelineDeps& deps,
                                                                         const ImageImportRecord& record,
                                                                         const Ending& ending) {
  const std::string reason = ending.reason.value_or("download_fail");
  auto failed = co_await db::PgPool(deps.postgres).tx(
      [&](db::Tx& tx) {
        return runs::fail_importing_profile(tx, record.os_profile_id, reason, ending.error, record.rpc_id,
                                            record.job_epoch);
      });
  if (!failed) co_return unexpected(DispatcherError::DatabaseError(failed.error().text()));
  if (*failed > 0) {
    // An absent reason compares unequal to the text, so it falls to the plain Failed kind.
    const auto kind = ending.reason == "sha256_mismatch" ? ImportOutcomeKind::ChecksumMismatch : ImportOutcomeKind::Failed;
    core::security::emit_or_report(deps.emit,
                                   image_import_event(record, kind,
                                                      json{{"reason", ending.reason ? json(*ending.reason) : json(nullptr)},
                                                           {"error", ending.error ? json(*ending.error) : json(nullptr)}}),
                                   kLogTarget);
  }
  co_return ImportJobOutcome::DownloadFailed;
}

}  // namespace

// Seconds a transfer may take at the lowest accepted bandwidth, plus the margin. For
// 10,000,000,000 bytes at 100 Mbit/s the rate is 12,500,000 bytes/s, so 800 s, and a margin of 60
// gives 860. A bandwidth of 0 counts as 1, a size of 0 or less leaves just the margin, and a sum
// that would overflow becomes the largest value.
std::uint64_t transfer_budget_secs(std::int64_t size, std::uint64_t min_bandwidth_mbit, std::uint64_t margin_secs) {
  const std::uint64_t bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  const std::uint64_t rate = std::max<std::uint64_t>(std::max<std::uint64_t>(min_bandwidth_mbit, 1) * 1000000 / 8, 1);
  const std::uint64_t transfer = bytes / rate;
  return transfer > std::numeric_limits<std::uint64_t>::max() - margin_secs ? std::numeric_limits<std::uint64_t>::max()
                                                                            : transfer + margin_secs;
}

// Progress is informative only: a failed write is logged at debug level and the import goes on.
asio::awaitable<void> persist_import_progress(const PipelineDeps& deps, const core::Uuid& profile_id,
                                              std::optional<std::int32_t> progress_pct,
                                              std::optional<std::int64_t> bytes_done, json pools_progress) {
  auto done = co_await db::PgPool(deps.postgres).tx([&](db::Tx& tx) {
    return runs::persist_import_progress(tx, profile_id, progress_pct, bytes_done, pools_progress);
  });
  if (!done) NLOG_DEBUG(kLogTarget, "image-import: persist progress failed: {}", done.error().text());
}

// Settles one pool in three steps: the profile row first, guarded by this run's rpc_id and epoch,
// then the record in memory, then the stored record. A failure of the first step leaves the record
// untouched. An error from here ends the run in the callers below.
asio::awaitable<Result<void, DispatcherError>> merge_pool_status(const PipelineDeps& deps, ImageImportRecord& record,
                                                                 std::size_t index, PoolImportStatus status,
                                                                 std::optional<std::string> reason,
                                                                 std::optional<std::string> error, bool finalize) {
  // An index out of range throws here, before anything is written.
  const auto& entry = record.pools.at(index);
  json value = json::object();
  value["node_id"] = entry.node_id;
  value["status"] = std::string(stores::image_import::to_string(status));
  // A pool that did not become active goes back to 0, whatever share of its stream had arrived.
  value["progress_pct"] = status == PoolImportStatus::Active ? 100 : 0;
  if (reason) value["reason"] = *reason;
  if (error) value["error"] = *error;
  const json patch{{entry.pool, std::move(value)}};
  auto merged = co_await db::PgPool(deps.postgres).tx([&](db::Tx& tx) {
    return runs::merge_import_pool_status(tx, record.os_profile_id, patch, finalize, record.rpc_id, record.job_epoch);
  });
  if (!merged) co_return unexpected(DispatcherError::DatabaseError(merged.error().text()));
  // Settled meanwhile, or taken over by a later run: this run has nothing more to say.
  if (*merged == 0)
    co_return unexpected(DispatcherError::DatabaseError(
        fmt::format("os_profile {} is no longer importing under this run", record.os_profile_id.to_string())));
  record.pools[index].status = status;
  co_return co_await deps.stores->image_imports().upsert(record);
}

// Outcomes and errors are kept apart: a bad download or a lost job is an outcome, while a
// database, store or port release failure, or a fetch that could not be sent, is an error. A pool
// that fails does not stop the others.
asio::awaitable<Result<ImportJobOutcome, DispatcherError>> run_image_import_job(const PipelineDeps& deps,
                                                                                ImageImportRecord& record) {
  const config::Config& cfg = *deps.config;
  // At least one second, since a period of 0 would make each receive return at once and turn the
  // wait loops into busy polling.
  const auto period = std::chrono::seconds(std::max<std::uint64_t>(cfg.image_import_status_poll_secs, 1));

  // The image's own URL passes the guard its library passed; plain HTTP only with a digest the
  // operator vouched for, since a manifest read over HTTP can carry any digest.
  if (deps.check_url) {
    if (auto checked = co_await deps.check_url(record.url, record.digest_trusted); !checked) {
      NLOG_WARN(kLogTarget, "image-import {}: image url refused: {}", record.rpc_id, checked.error());
      co_return co_await fail_download(deps, record, Ending{End::Failed, "url_refused", checked.error()});
    }
  }

  // Download phase.
  json fetch{{"id", record.rpc_id},
             {"jsonrpc", "2.0"},
             {"method", "image-fetch"},
             {"params",
              {{"job_epoch", record.job_epoch},
               {"image", {{"url", record.url}, {"sha256", record.sha256}, {"size", record.size}}}}}};
  // The command's id is the run's own rpc_id, by which later events and status lists are matched.
  // If it cannot be sent, the profile is left as it is.
  if (auto sent = co_await deps.to_distributor(record.rpc_id, std::move(fetch)); !sent)
    co_return unexpected(std::move(sent.error()));
  const std::uint64_t budget =
      transfer_budget_secs(record.size, cfg.image_import_min_bandwidth_mbit, cfg.image_import_timeout_margin_secs);
  // The minimum is taken while the value is still unsigned, so a saturated budget cannot turn
  // negative in the cast.
  const auto capped = [](std::uint64_t secs) {
    constexpr std::uint64_t kMax = 10ULL * 365 * 24 * 3600;  // far enough: a deadline that cannot overflow
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
  };
  const auto deadline = Clock::now() + capped(std::max<std::uint64_t>(budget, 1));
  Poll poll{period};
  bool seen = false;
  Ending download;
  // The deadline is looked at only when a poll is due, so the wait can overrun by up to about one
  // period: a budget of 95 s with a 10 s period is noticed near 100 s.
  for (bool waiting = true; waiting;) {
    if (poll.due()) {
      if (Clock::now() >= deadline) {
        NLOG_WARN(kLogTarget, "image-import {}: phase 1 budget exceeded", record.rpc_id);
        break;
      }
      co_await poll_status(deps);
    }
    // Waiting no longer than the next poll keeps a silent distributor from holding up the polls
    // and the deadline check.
    auto event = co_await deps.events->receive(poll.next);
    if (!event) {
      // No event on an open channel just means that the poll time came. A closed one must leave
      // the loop, because each further receive would return at once.
      if (deps.events->closed()) break;
      continue;
    }
    if (auto* snapshot = std::get_if<StatusSnapshot>(&*event)) {
      // Absence from a list counts as loss only after an earlier list named the job, because the
      // first lists may predate its registration.
      if (const auto* job = own_job(*snapshot, record)) {
        seen = true;
        co_await persist_import_progress(deps, record.os_profile_id, pct(job->progress_pct), job->bytes_done,
                                         pools_progress_to_json(job->pools_progress_pct));
      } else if (seen) {
        NLOG_WARN(kLogTarget, "image-import {}: disappeared from status → lost", record.rpc_id);
        waiting = false;
      } else {
        NLOG_DEBUG(kLogTarget, "image-import {}: not yet in status snapshot (awaiting registration)", record.rpc_id);
      }
    } else if (auto* rpc = std::get_if<DistributorRpcError>(&*event)) {
      // These errors carry no job id, so they cannot be tied to this run and do not end it.
      NLOG_DEBUG(kLogTarget, "image-import {}: distributor rpc error {}: {}", record.rpc_id, rpc->code, rpc->message);
    } else if (auto* state = std::get_if<StateEvent>(&*event); state && own_event(*state, record)) {
      // An event naming a pool carries that pool's share, so it is kept out of the overall
      // progress.
      if (!state->pool && (state->progress_pct || state->pools_progress_pct))
        co_await persist_import_progress(deps, record.os_profile_id, pct(state->progress_pct), std::nullopt,
                                         pools_progress_to_json(state->pools_progress_pct));
      if (state->state == "aborted") {
        // The ending stays Lost, so an abort is not written as a failed download.
        waiting = false;
      } else if (state->state == "failed") {
        download = Ending{End::Failed, state->reason, state->error};
        waiting = false;
      } else if (state->state == "ready") {
        // Only an image whose digest the distributor confirmed goes on to the pools.
        if (state->sha256 && lower(*state->sha256) == lower(record.sha256))
          download = Ending{End::Ready};
        else
          download = Ending{End::Failed, "sha256_mismatch",
                            state->sha256 ? fmt::format("downloaded image has sha256 {}", *state->sha256)
                                          : std::string("the distributor did not confirm the image's sha256")};
        waiting = false;
      }
    }
  }
  if (download.end == End::Lost) co_return ImportJobOutcome::Lost;
  if (download.end == End::Failed) co_return co_await fail_download(deps, record, download);

  // The last progress seen may lag behind the end of the download, so the byte count is set to the
  // full size here.
  co_await persist_import_progress(deps, record.os_profile_id, std::nullopt, record.size, json::object());
  const std::uint64_t timeout = budget;
  std::vector<std::size_t> pending;
  // Pools already settled are skipped, so a record taken up again does not repeat them. With
  // statuses Active, Pending, Failed, Pending the list is {1, 3}, and index 3 is the last one, the
  // one that finalises. With none pending the run goes straight to the finish command.
  for (std::size_t i = 0; i < record.pools.size(); ++i)
    if (record.pools[i].status == PoolImportStatus::Pending) pending.push_back(i);

  // Distribution phase: one pool after another.
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const std::size_t index = pending[k];
    const bool is_last = k + 1 == pending.size();
    const std::string pool = record.pools[index].pool;
    const std::int32_t node_id = record.pools[index].node_id;
    const std::string node_inet = record.pools[index].node_inet;
    // This id keys the port hold, the stored record and the receive command together, so one id is
    // enough to undo all three steps' traces. The other id names only the command to the
    // distributor.
    const std::string receive_id = core::Uuid::random_v4().to_string();
    const std::string distribute_id = core::Uuid::random_v4().to_string();
    // Passes `is_last` along, so the import is finalised even when the last pool fails before its
    // stream starts.
    const auto failed_pool = [&](std::string reason, std::optional<std::string> error = std::nullopt) {
      return merge_pool_status(deps, record, index, PoolImportStatus::Failed, std::move(reason), std::move(error),
                               is_last);
    };

    auto ports = deps.stores->snd_rcv_ports();
    if (!ports) co_return unexpected(std::move(ports.error()));
    auto port = (*ports)->allocate(node_id, receive_id);
    if (!port) {
      NLOG_ERROR(kLogTarget, "image-import: port alloc failed for pool {}: {}", pool, port.error().to_string());
      if (auto m = co_await failed_pool("port_alloc_failed"); !m) co_return unexpected(std::move(m.error()));
      continue;
    }
    const std::string dataset = fmt::format("{}/.vm_images/{}-{}", pool, record.item_name, record.os_profile_id.to_string());
    // The record names the node, so only that node's agent may answer the receive.
    stores::ViRecord vi{.rpc_id = receive_id,
                        .method = "os-image-import",
                        .params = json{{"job_rpc_id", record.rpc_id}, {"node_id", node_id}, {"pool", pool}},
                        .pool_name = pool};
    // Stored before the command goes out, so that an agent answering at once finds the record its
    // answer belongs to.
    if (auto stored = co_await deps.stores->vi().upsert(vi); !stored) {
      NLOG_ERROR(kLogTarget, "image-import: ViStore upsert failed pool {}: {}", pool, stored.error().to_string());
      if (auto r = stores::release_snd_rcv_ports_of(**ports, receive_id); !r) co_return unexpected(std::move(r.error()));
      if (auto m = co_await failed_pool("vi_store_failed"); !m) co_return unexpected(std::move(m.error()));
      continue;
    }
    json receive{{"id", receive_id},
                 {"jsonrpc", "2.0"},
                 {"method", "vm-send-receive"},
                 {"params", {{"receiver", {{"dataset_name", dataset}, {"port", *port}, {"timeout", timeout}}}}}};
    // The receiver is asked before the distributor, so that it can be listening when the stream is
    // sent to that port.
    if (auto sent = co_await deps.to_storage_node(node_id, receive_id, std::move(receive)); !sent) {
      NLOG_ERROR(kLogTarget, "image-import: receiver publish failed pool {}: {}", pool, sent.error().to_string());
      if (auto r = stores::release_snd_rcv_ports_of(**ports, receive_id); !r) co_return unexpected(std::move(r.error()));
      (void)co_await deps.stores->vi().remove(receive_id);
      if (auto m = co_await failed_pool("receiver_publish_failed"); !m) co_return unexpected(std::move(m.error()));
      continue;
    }
    json distribute{{"id", distribute_id},
                    {"jsonrpc", "2.0"},
                    {"method", "image-distribute"},
                    {"params",
                     {{"rpc_id", record.rpc_id},
                      {"target", {{"pool", pool}, {"host", node_inet}, {"port", *port}, {"timeout_sec", timeout}}}}}};
    if (auto sent = co_await deps.to_distributor(distribute_id, std::move(distribute)); !sent) {
      NLOG_ERROR(kLogTarget, "image-import: distribute publish failed pool {}: {}", pool, sent.error().to_string());
      // From here on both the port and the stored record exist and have to be given back before
      // the next pool is tried.
      if (auto r = (*ports)->release(receive_id); !r) co_return unexpected(std::move(r.error()));
      (void)co_await deps.stores->vi().remove(receive_id);
      if (auto m = co_await failed_pool("distribute_publish_failed"); !m) co_return unexpected(std::move(m.error()));
      continue;
    }

    // The budget already holds one margin and this adds another: with 800 s of transfer and a
    // margin of 60, both sides are told 860 s and this wait lasts 920 s. A time-out on their side
    // can thus be reported with its own error before this one fires.
    const auto pool_deadline =
        Clock::now() + capped(cfg.image_import_timeout_margin_secs) + capped(std::max<std::uint64_t>(timeout, 1));
    Poll pool_poll{period};
    bool pool_seen = false;
    Ending ending;
    for (bool waiting = true; waiting;) {
      if (pool_poll.due()) {
        if (Clock::now() >= pool_deadline) {
          NLOG_WARN(kLogTarget, "image-import {}: pool {} timed out", record.rpc_id, pool);
          // Unlike a download that runs out of time, which is Lost, a slow pool is Failed, and the
          // next pool gets its turn.
          ending = Ending{End::Failed, "dedezu_timeout"};
          break;
        }
        co_await poll_status(deps);
      }
      auto event = co_await deps.events->receive(pool_poll.next);
      if (!event) {
        if (deps.events->closed()) break;
        continue;
      }
      if (auto* snapshot = std::get_if<StatusSnapshot>(&*event)) {
        if (const auto* job = own_job(*snapshot, record)) {
          pool_seen = true;
          co_await persist_import_progress(deps, record.os_profile_id, pct(job->progress_pct), job->bytes_done,
                                           pools_progress_to_json(job->pools_progress_pct));
        } else if (pool_seen) {
          // `pool_seen` starts anew for each pool, so a loss is declared only after a list named
          // the job during this wait.
          waiting = false;
        }
      } else if (auto* rpc = std::get_if<DistributorRpcError>(&*event)) {
        NLOG_DEBUG(kLogTarget, "image-import {}: distributor rpc error {}: {}", record.rpc_id, rpc->code, rpc->message);
      } else if (auto* refused = std::get_if<ReceiverFailed>(&*event)) {
        // The queue may still hold a refusal meant for an earlier pool or another job, so both
        // names must match.
        if (refused->job_rpc_id == record.rpc_id && refused->pool == pool) {
          ending = Ending{End::Failed, "receiver_failed", refused->error};
          waiting = false;
        }
      } else if (auto* state = std::get_if<StateEvent>(&*event); state && own_event(*state, record)) {
        // Without a pool the event concerns the whole job: it can update the progress, and only an
        // abort ends this wait.
        if (!state->pool) {
          if (state->progress_pct || state->pools_progress_pct)
            co_await persist_import_progress(deps, record.os_profile_id, pct(state->progress_pct), std::nullopt,
                                             pools_progress_to_json(state->pools_progress_pct));
          if (state->state == "aborted") waiting = false;
        } else if (*state->pool == pool && state->state == "done") {
          ending = Ending{End::Done};
          waiting = false;
        } else if (*state->pool == pool && state->state == "failed") {
          // The reason is fixed and only the error text comes from the distributor.
          ending = Ending{End::Failed, "stream_failed", state->error};
          waiting = false;
        }
      }
    }
    // Done for each way the wait can end, Lost included, and before the result is written, so the
    // port is free again even if that write fails.
    if (auto r = (*ports)->release(receive_id); !r) co_return unexpected(std::move(r.error()));
    (void)co_await deps.stores->vi().remove(receive_id);
    // The pool is not settled here and stays Pending in the record.
    if (ending.end == End::Lost) co_return ImportJobOutcome::Lost;
    auto merged = ending.end == End::Done
                      ? co_await merge_pool_status(deps, record, index, PoolImportStatus::Active, std::nullopt,
                                                   std::nullopt, is_last)
                      : co_await failed_pool(ending.reason.value_or("stream_failed"), ending.error);
    // Also reached when a later run has taken over the profile; the remaining pools and the finish
    // command are then left out.
    if (!merged) co_return unexpected(std::move(merged.error()));
  }

  // The pools are settled by now, so a finish command that cannot be sent is just a warning.
  // Completed means that each pending pool was tried, not that each one became active.
  const std::string finish_id = core::Uuid::random_v4().to_string();
  if (auto sent = co_await deps.to_distributor(
          finish_id, json{{"id", finish_id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-finish"},
                          {"params", {{"rpc_id", record.rpc_id}}}});
      !sent)
    NLOG_WARN(kLogTarget, "image-import: finish publish failed {}: {}", record.rpc_id, sent.error().to_string());
  co_return ImportJobOutcome::Completed;
}

}  // namespace ndd::background::image_import
