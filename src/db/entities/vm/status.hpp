// The observed status of a VM (vm.status_map, one row per VM) and its history
// (vm.status_history). The writers follow each map change with a history row; a failed history
// insert is logged and never fails the operation (inside a transaction it is fenced by a
// savepoint, so the map change stands). Service VM ids (below 30) are never recorded by
// update_vm_status, update_vm_status_from_event and fail_transient_status.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The transient statuses the reaper looks for (7 only while the VM has no root dataset), and the
// status of a VM being imported.
inline constexpr std::int32_t kStatusImport = 100;
// The tolerance the VM agent event handling passes to update_vm_status_from_event.
inline constexpr std::int64_t kStatusEventToleranceSecs = 60;

// The map row before a transition. A NULL progress reads as absent, so the caller can still
// put the row back.
struct VmPrevStatusRow {
  std::int32_t prev_status = 0;
  std::optional<std::int32_t> prev_progress;
};

struct VmTransientStatusRow {
  std::int32_t vm_id = 0;
  std::int32_t status_id = 0;
  TimestampTz ts;
  bool create_confirmed = false;  // the VM's root dataset is set
};

enum class StatusEventOutcome : std::uint8_t {
  Written,  // map and history written (or the history insert failed and was logged)
  Stale,    // the barrier refused the event; nothing written
  Ignored,  // service VM id; nothing done
};

// Records an agent's report: skipped for ids below 30, logged at ERROR and skipped for an
// unknown VM, skipped when status and progress are already stored; otherwise map and history.
Result<void, DbError> update_vm_status(Tx& tx, VmId vm_id, std::int32_t status_id, std::int32_t progress);

// Map and history, unconditionally.
Result<void, DbError> upsert_vm_status(Tx& tx, VmId vm_id, std::int32_t status_id, std::int32_t progress);

// Moves the map row to the new status only while its status is one of `allowed`; the row before
// the change when it did (and a history row), absent when not or when the VM has no map row.
Result<std::optional<VmPrevStatusRow>, DbError> transition_vm_status(
    Tx& tx, VmId vm_id, std::int32_t new_status, std::int32_t new_progress,
    const std::vector<std::int32_t>& allowed);

// Puts a claimed status back while the row still shows `expected_current`; rows changed (0 or 1).
// No history row.
Result<std::uint64_t, DbError> restore_vm_status_map(Tx& tx, VmId vm_id, std::int32_t status_id,
                                                     std::optional<std::int32_t> progress,
                                                     std::int32_t expected_current);

// An agent status event, guarded by the observation barrier: refused (Stale) when the stored
// observed_at lies more than `tolerance_secs` after `event_time`; the barrier never moves back
// and is capped at now plus the tolerance.
Result<StatusEventOutcome, DbError> update_vm_status_from_event(Tx& tx, VmId vm_id, std::int32_t status_id,
                                                                std::int32_t progress,
                                                                const TimestampTz& event_time,
                                                                std::int64_t tolerance_secs);

// Absent when no VM has the id; otherwise the VM's observed_at (itself absent without a map row
// or with a NULL barrier).
Result<std::optional<std::optional<TimestampTz>>, DbError> fetch_vm_status_barrier(Tx& tx, VmId vm_id);

// The VM's observed status (its map row's status_id); absent when it has no map row (or no VM).
Result<std::optional<std::int32_t>, DbError> fetch_vm_observed_status(Tx& tx, VmId vm_id);

// Confirmed starts (status 1, progress 100) among the VM's 500 oldest history rows.
Result<std::int64_t, DbError> vm_has_confirmed_start(Tx& tx, VmId vm_id);

Result<bool, DbError> vm_history_has_status(Tx& tx, VmId vm_id, std::int32_t status_id);

// VMs waiting longest in a transient status, at most `limit` rows, oldest ts first.
Result<std::vector<VmTransientStatusRow>, DbError> fetch_transient_status_rows(Tx& tx, std::int64_t limit);

// Moves the map row to `failed_status` (progress 100) while it still shows `expected_current`,
// and records it; false for service VM ids and when the status moved on.
Result<bool, DbError> fail_transient_status(Tx& tx, VmId vm_id, std::int32_t failed_status,
                                            std::int32_t expected_current);

}  // namespace ndd::db::entities::vm
