// The image import pipeline: the orchestrator that runs the queued imports one at a time, oldest
// first; the job that has the image distributor download and verify an image and stream it to
// each pool's storage agent; the progress and per-pool results it keeps on the OS profile; and
// the sweep that aborts the distributor jobs an earlier run of this instance left behind.
//
// Which instance runs an import, and under which epoch, is kept in PostgreSQL with the profile:
// epochs come from a persisted counter of the instance (they only grow, whatever the clock
// does), and a run writes to its profile only while the profile is 'importing' and the run is
// still the profile's current one, so an import's state only moves forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/security/security_event.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/image_import/record.hpp"

namespace ndd::config {
struct Config;
}
namespace ndd::core::runtime {
class TaskGroup;
}
namespace ndd::stores {
class RequestStores;
}

namespace ndd::background::image_import {

class ImportEventChannel;
using stores::image_import::ImageImportRecord;

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::image_import";

enum class ImportJobOutcome { Completed, DownloadFailed, Lost };

// The security event of an import's outcome.
enum class ImportOutcomeKind { Imported, Partial, Failed, ChecksumMismatch };
core::security::SecurityEvent image_import_event(const ImageImportRecord& record, ImportOutcomeKind kind,
                                                 const nlohmann::json& extra);

using Sent = boost::asio::awaitable<Result<void, error::DispatcherError>>;

struct PipelineDeps {
  db::PgPool postgres;
  const stores::RequestStores* stores = nullptr;
  const config::Config* config = nullptr;
  // This instance (DISPATCHER_INSTANCE, else the host name): the owner of the imports it runs.
  std::string owner;
  // A run nobody touched for this long is abandoned: another instance may settle it.
  std::int64_t abandoned_after_secs = 600;
  std::shared_ptr<core::runtime::TaskGroup> tasks;
  std::shared_ptr<ImportEventChannel> events;
  // A JSON-RPC request to the image distributor, `id` its correlation id.
  std::function<Sent(std::string id, nlohmann::json body)> to_distributor;
  // A command to the storage agent of a node, naming this instance's reply queue.
  std::function<Sent(std::int32_t node_id, std::string rpc_id, nlohmann::json body)> to_storage_node;
  // The address guard of library sources, run on the image's own URL; the refusal's text.
  std::function<boost::asio::awaitable<Result<void, std::string>>(std::string url, bool allow_insecure)> check_url;
  // Where the outcome events go; empty: dropped.
  std::function<void(core::security::SecurityEvent)> emit;
};

class ImageImportPipeline : public std::enable_shared_from_this<ImageImportPipeline> {
 public:
  static std::shared_ptr<ImageImportPipeline> create(PipelineDeps deps);
  ~ImageImportPipeline();

  // Starts the orchestrator unless one runs; it claims until nothing waits, then ends.
  void spawn();
  // Once, at start: after `delay`, asks the distributor for its jobs and aborts, within `window`
  // of the first answer, the jobs of earlier runs of this instance and those of imports nobody
  // runs any more (no run, settled, or abandoned by their owner). Another live instance's jobs
  // are left alone.
  boost::asio::awaitable<void> abort_stale(std::chrono::milliseconds delay = std::chrono::seconds(5),
                                           std::chrono::milliseconds window = std::chrono::seconds(5));
  // Whether an orchestrator task runs.
  bool running() const noexcept { return running_.load(); }
  // The first epoch of this process, once it was drawn.
  std::optional<std::int64_t> epoch_seed() const;
  const PipelineDeps& deps() const noexcept { return deps_; }

 private:
  explicit ImageImportPipeline(PipelineDeps deps);
  static boost::asio::awaitable<void> orchestrate(std::shared_ptr<ImageImportPipeline> self);
  boost::asio::awaitable<void> run_one(ImageImportRecord record);
  boost::asio::awaitable<void> fail_import_row(const ImageImportRecord& record, const std::string& text);
  boost::asio::awaitable<void> remove_queue_row(const std::string& rpc_id);
  boost::asio::awaitable<Result<std::int64_t, error::DispatcherError>> draw_epoch();
  boost::asio::awaitable<void> lock();
  void unlock();
  void emit(core::security::SecurityEvent event) const;

  struct State;
  PipelineDeps deps_;
  std::unique_ptr<State> state_;
  std::atomic<bool> running_{false};
};

// The pipeline of this process, which spawn_image_import_job starts; the last installed wins.
void install_image_import_pipeline(std::weak_ptr<ImageImportPipeline> pipeline);
// Starts the orchestrator of the installed pipeline, so that a record just queued as "created" is
// taken up; nothing before a pipeline is installed (start-up recovery settles such a record).
void spawn_image_import_job();

// One run of one claimed import (its job_epoch drawn, its run stamped): the download, then every
// pending pool in plan order. Lost, DownloadFailed (the profile failed and its event emitted) or
// Completed; an error leaves the settling to the orchestrator.
boost::asio::awaitable<Result<ImportJobOutcome, error::DispatcherError>> run_image_import_job(
    const PipelineDeps& deps, ImageImportRecord& record);

// The budget of one transfer of `size` bytes at the configured worst-case rate, plus the margin.
std::uint64_t transfer_budget_secs(std::int64_t size, std::uint64_t min_bandwidth_mbit, std::uint64_t margin_secs);

// One pool's result into the profile (only by this run, only while 'importing'), then into the
// plan and the queue row. `finalize`: the profile's state follows from every pool entry.
boost::asio::awaitable<Result<void, error::DispatcherError>> merge_pool_status(
    const PipelineDeps& deps, ImageImportRecord& record, std::size_t index,
    stores::image_import::PoolImportStatus status, std::optional<std::string> reason,
    std::optional<std::string> error, bool finalize);

// Raises the profile's progress (never lowers it); failures are logged at debug and dropped.
boost::asio::awaitable<void> persist_import_progress(const PipelineDeps& deps, const core::Uuid& profile_id,
                                                     std::optional<std::int32_t> progress_pct,
                                                     std::optional<std::int64_t> bytes_done,
                                                     nlohmann::json pools_progress);

}  // namespace ndd::background::image_import
