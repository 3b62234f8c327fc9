// The image import's PostgreSQL side: who runs an import and under which epoch
// (vm.image_import_run, vm.image_import_epoch), and what a run writes into its OS profile. Every
// write to the profile holds only while it is 'importing', so an import's state only moves
// forward: a settled image is never reopened or failed by a late writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::image_import {

// The owner's next job epoch: one more than the last it handed out, kept across restarts.
Result<std::int64_t, DbError> next_import_epoch(Tx& tx, const std::string& owner);

// The import of `rpc_id` is the owner's (written with the profile at enqueue, epoch 0).
Result<void, DbError> record_import_run(Tx& tx, const core::Uuid& profile_id, const std::string& rpc_id,
                                        const std::string& owner);

// A claimed import's run: the owner and the epoch of this run. False, writing nothing, when the
// profile is no longer 'importing' or its run row is another import's.
Result<bool, DbError> claim_import_run(Tx& tx, const core::Uuid& profile_id, const std::string& rpc_id,
                                       const std::string& owner, std::int64_t epoch);

// Every run of `owner` still importing was seen alive now: a live owner says so every poll, so
// one untouched for long is abandoned (its imports waiting in the queue included).
Result<void, DbError> touch_owner_runs(Tx& tx, const std::string& owner);

// Raises the download progress, the bytes done and each listed pool's progress_pct (pools not in
// the profile are not added); never lowers one. Rows changed.
Result<std::uint64_t, DbError> persist_import_progress(Tx& tx, const core::Uuid& profile_id,
                                                       std::optional<std::int32_t> progress_pct,
                                                       std::optional<std::int64_t> bytes_done,
                                                       const nlohmann::json& pools_progress);

// Replaces one pool's entry ({pool: entry}); with `finalize` the state, progress and fail reason
// follow from every pool entry (members beginning with "_" are none). Only the run `rpc_id` /
// `epoch` of a profile still 'importing' writes: 0 rows otherwise.
Result<std::uint64_t, DbError> merge_import_pool_status(Tx& tx, const core::Uuid& profile_id,
                                                        const nlohmann::json& pool_entry, bool finalize,
                                                        const std::string& rpc_id, std::int64_t epoch);

// 'failed' with the reason and error, pending pool entries failed with reason 'not_distributed';
// only a profile still 'importing' under the run `rpc_id` / `epoch`, as the merge. Rows changed.
Result<std::uint64_t, DbError> fail_importing_profile(Tx& tx, const core::Uuid& profile_id, const std::string& reason,
                                                      const std::optional<std::string>& error, const std::string& rpc_id,
                                                      std::int64_t epoch);

// An import nobody will run any more (start-up recovery, a failed enqueue), settled as its pools
// say: 'partial_active' when one of them holds the image (reason and error kept), else 'failed'
// with `reason` and `error`; pending pool entries failed with reason 'not_distributed'. Only a
// profile (`profile_id` as text) still 'importing'. Rows changed.
Result<std::uint64_t, DbError> settle_unrun_import(Tx& tx, const std::string& profile_id, const std::string& reason,
                                                   const std::optional<std::string>& error);

struct ImportOutcomeRow {
  std::string state;
  std::optional<std::string> fail_reason;
  std::optional<std::string> fail_error;
};
Result<std::optional<ImportOutcomeRow>, DbError> fetch_import_outcome(Tx& tx, const core::Uuid& profile_id);

// The 'importing' profiles start-up may settle: the owner's, those with no run, and those whose
// run nobody touched for `abandoned_after_secs`.
Result<std::vector<std::string>, DbError> fetch_recoverable_imports(Tx& tx, const std::string& owner,
                                                                    std::int64_t abandoned_after_secs);

// Whose distributor job `rpc_id` is. None: no run has that rpc_id.
struct ImportRunOwner {
  std::string owner;
  std::int64_t epoch = 0;
  bool importing = false;
  bool abandoned = false;  // untouched for abandoned_after_secs
};
Result<std::optional<ImportRunOwner>, DbError> fetch_import_run_by_rpc(Tx& tx, const std::string& rpc_id,
                                                                       std::int64_t abandoned_after_secs);

}  // namespace ndd::db::entities::image_import
