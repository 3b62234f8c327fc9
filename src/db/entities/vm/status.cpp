/*
 * Keeps the observed status of VMs in vm.status_map and the trail of its changes in
 * vm.status_history. A writer first runs its guarded statement on the map and then passes the same
 * values to insert_history, so a change that was refused or matched no row leaves no history. The
 * writers differ in their guard: a comparison with the stored values, a list of permitted
 * statuses, one expected status, or the time of an event. The guards in transition, restore, event
 * and fail statements sit in the SQL itself, so test and change happen together. Errors of the map
 * statement go back to the caller, those of the history insert do not.
 */
#include "db/entities/vm/status.hpp"

#include <string_view>

#include <nivaro_observability/log.hpp>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// One statement serves both the first report of a VM and later ones. It sets observed_at to now(),
// the start time of the transaction, so a later event handled by update_vm_status_from_event is
// measured against this write as well.
constexpr std::string_view kMapWrite =
    "INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES ($1, $2, $3, now(), now()) "
    "ON CONFLICT (vm_id) DO UPDATE SET status_id = $2, progress = $3, ts = now(), observed_at = now()";

// No ts is listed, so the column's default supplies it; vm_has_confirmed_start sorts by that
// column.
constexpr std::string_view kHistoryInsert =
    "INSERT INTO vm.status_history (vm_id, status_id, progress) VALUES ($1, $2, $3)";

// Takes two parameters because progress is fixed at 100, the same figure kFailTransientStatus
// writes to the map.
constexpr std::string_view kHistoryInsertFailed =
    "INSERT INTO vm.status_history (vm_id, status_id, progress) VALUES ($1, $2, 100)";

// A history row whose failure is only logged. Inside a transaction a failed statement would
// abort the caller's transaction and take the map change with it, so the insert runs under a
// savepoint that is rolled back on failure.
template <class... Args>
void insert_history(Tx& tx, VmId vm_id, std::string_view sql, const Args&... args) {
  // PostgreSQL accepts SAVEPOINT only inside a transaction block. Outside one the insert stands
  // alone and its failure can undo nothing else.
  const bool fenced = tx.in_transaction();
  if (fenced) {
    // Without the savepoint there would be nothing to roll back to, so the insert is not even
    // tried.
    if (auto sp = tx.exec("SAVEPOINT vm_status_history"); !sp) {
      NLOG_DEBUG(kLogTarget, "status_history insert failed for vm_id={}: {}", vm_id, sp.error());
      return;
    }
  }
  // The vm_id parameter is used only for the log text; callers pass the id again within args,
  // where it binds to $1.
  auto r = tx.execute(sql, args...);
  if (!r) {
    NLOG_DEBUG(kLogTarget, "status_history insert failed for vm_id={}: {}", vm_id, r.error());
    // Rolling back to the savepoint makes the transaction usable again and keeps what was done
    // before it, the map change included.
    if (fenced) (void)tx.exec("ROLLBACK TO SAVEPOINT vm_status_history");
  } else if (fenced) {
    (void)tx.exec("RELEASE SAVEPOINT vm_status_history");
  }
}

// The map goes first: if it fails, the error returns before any history is written. Success
// therefore speaks for the map alone.
Result<void, DbError> write_map_and_history(Tx& tx, VmId vm_id, std::int32_t status_id, std::int32_t progress) {
  auto r = tx.execute(kMapWrite, vm_id, status_id, progress);
  if (!r) return unexpected(r.error());
  insert_history(tx, vm_id, kHistoryInsert, vm_id, status_id, progress);
  return {};
}

// A figure read by position: NULL or a value that does not read gives absent.
std::optional<std::int32_t> lenient_i32(const Row& row, std::string_view column) {
  auto text = row.raw(column);
  if (!text) return std::nullopt;
  std::int32_t v = 0;
  // The initial 0 is not handed out when decoding fails, so an unreadable figure cannot be taken
  // for a stored 0.
  if (!db::detail::decode<std::int32_t>(*text, v)) return std::nullopt;
  return v;
}

}  // namespace

// The outer join separates two cases: no row means the VM does not exist, while a row with NULL
// columns means it exists but has no map row yet.
constexpr std::string_view kCurrentStatus =
    "SELECT sm.status_id, sm.progress FROM vm.machine m LEFT OUTER JOIN vm.status_map sm ON m.id = sm.vm_id "
    "WHERE m.id = $1";

Result<void, DbError> update_vm_status(Tx& tx, VmId vm_id, std::int32_t status_id, std::int32_t progress) {
  if (vm_id < kFirstUserVmId) return {};
  auto current = decoding([&]() -> Result<std::optional<std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>>, DbError> {
    auto rows = tx.query(kCurrentStatus, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return std::make_optional(std::make_pair(lenient_i32(*row, "status_id"), lenient_i32(*row, "progress")));
  });
  if (!current) return unexpected(current.error());
  if (!*current) {
    NLOG_ERROR(kLogTarget, "An event for unknown VM id=={} has been received (agent status={}, progress={})",
               vm_id, status_id, progress);
    return {};
  }
  // The first star opens the Result, the second the optional, both checked above. With (1, 50)
  // stored, a report of (1, 50) ends here and (1, 100) is written; an absent stored figure always
  // leads to a write.
  const auto& [cur_status, cur_progress] = **current;
  // A repeated report leaves no second history row.
  if (cur_status && cur_progress && *cur_status == status_id && *cur_progress == progress) return {};
  return write_map_and_history(tx, vm_id, status_id, progress);
}

// Has neither the id check nor the comparison of update_vm_status, so repeating a call with equal
// values tries another history row.
Result<void, DbError> upsert_vm_status(Tx& tx, VmId vm_id, std::int32_t status_id, std::int32_t progress) {
  return write_map_and_history(tx, vm_id, status_id, progress);
}

// The CTE locks the map row and captures it before the update: one statement tests the current
// status against the list and changes it.
constexpr std::string_view kTransitionVmStatus =
    "WITH prev AS (SELECT status_id, progress FROM vm.status_map WHERE vm_id = $1 FOR UPDATE) "
    "UPDATE vm.status_map sm SET status_id = $2, progress = $3, ts = now(), observed_at = now() "
    "FROM prev WHERE sm.vm_id = $1 AND sm.status_id = ANY($4) "
    "RETURNING prev.status_id AS prev_status, prev.progress AS prev_progress";

Result<std::optional<VmPrevStatusRow>, DbError> transition_vm_status(
    Tx& tx, VmId vm_id, std::int32_t new_status, std::int32_t new_progress,
    const std::vector<std::int32_t>& allowed) {
  auto prev = decoding([&]() -> Result<std::optional<VmPrevStatusRow>, DbError> {
    auto rows = tx.query(kTransitionVmStatus, vm_id, new_status, new_progress, allowed);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // No row comes back when the status is not in the list or the map row is missing, and the two
    // look alike to the caller. An empty list matches nothing.
    if (!row) return std::nullopt;
    // The values come from prev because the updated row already shows the new ones. prev_status
    // cannot be NULL here, since a NULL status never matches ANY($4).
    return VmPrevStatusRow{row->get<std::int32_t>("prev_status"),
                           row->get<std::optional<std::int32_t>>("prev_progress")};
  });
  // Both an error and a refused transition pass through unchanged, without history.
  if (!prev || !*prev) return prev;
  insert_history(tx, vm_id, kHistoryInsert, vm_id, new_status, new_progress);
  return prev;
}

// The test on status_id keeps a status written in the meantime from being overwritten. Both times
// become now(); the earlier ones are not brought back.
constexpr std::string_view kRestoreVmStatusMap =
    "UPDATE vm.status_map SET status_id = $1, progress = $2, ts = now(), observed_at = now() "
    "WHERE vm_id = $3 AND status_id = $4";

Result<std::uint64_t, DbError> restore_vm_status_map(Tx& tx, VmId vm_id, std::int32_t status_id,
                                                     std::optional<std::int32_t> progress,
                                                     std::int32_t expected_current) {
  auto r = tx.execute(kRestoreVmStatusMap, status_id, progress, vm_id, expected_current);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// The barrier sits in the statement: an event older than observed_at minus the tolerance
// changes nothing, and observed_at only ever rises (capped at now plus the tolerance).
constexpr std::string_view kUpdateVmStatusFromEvent =
    "INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES ($1, $2, $3, now(), "
    "LEAST($4::timestamptz, now() + make_interval(secs => $5::int))) ON CONFLICT (vm_id) DO UPDATE SET "
    "status_id = $2, progress = $3, ts = now(), observed_at = GREATEST( status_map.observed_at, "
    "LEAST($4::timestamptz, now() + make_interval(secs => $5::int))) WHERE status_map.observed_at IS NULL OR "
    "status_map.observed_at <= $4::timestamptz + make_interval(secs => $5::int)";

// With a tolerance of 60 and a stored observed_at of 12:00:30, an event of 12:00:00 passes (limit
// 12:01:00) and changes the status while observed_at stays at 12:00:30. One of 11:59:00 has the
// limit 12:00:00 and is stale. An event dated 12:10:00 arriving at 12:00:40 moves observed_at only
// to 12:01:40. A VM without a map row is inserted whatever the event time, as the WHERE applies to
// the conflict branch alone.
Result<StatusEventOutcome, DbError> update_vm_status_from_event(Tx& tx, VmId vm_id, std::int32_t status_id,
                                                                std::int32_t progress,
                                                                const TimestampTz& event_time,
                                                                std::int64_t tolerance_secs) {
  if (vm_id < kFirstUserVmId) return StatusEventOutcome::Ignored;
  auto r = tx.execute(kUpdateVmStatusFromEvent, vm_id, status_id, progress, event_time.to_sql(), tolerance_secs);
  if (!r) return unexpected(r.error());
  // An insert or an update counts one row, so zero means the WHERE clause refused the event.
  if (r->affected_rows() == 0) return StatusEventOutcome::Stale;
  insert_history(tx, vm_id, kHistoryInsert, vm_id, status_id, progress);
  return StatusEventOutcome::Written;
}

constexpr std::string_view kFetchVmStatusBarrier =
    "SELECT sm.observed_at FROM vm.machine m LEFT OUTER JOIN vm.status_map sm ON m.id = sm.vm_id WHERE m.id = $1";

Result<std::optional<std::optional<TimestampTz>>, DbError> fetch_vm_status_barrier(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::optional<TimestampTz>>, DbError> {
    auto rows = tx.query(kFetchVmStatusBarrier, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // make_optional marks the VM as found even when observed_at itself is NULL.
    return std::make_optional(row->get<std::optional<TimestampTz>>("observed_at"));
  });
}

constexpr std::string_view kFetchVmObservedStatus = "SELECT status_id FROM vm.status_map WHERE vm_id = $1";

Result<std::optional<std::int32_t>, DbError> fetch_vm_observed_status(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchVmObservedStatus, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // A NULL status_id reads as absent too, the same as a missing map row.
    return row->get<std::optional<std::int32_t>>("status_id");
  });
}

// The limit applies before the filter: a matching row in place 501 is not counted, and the result
// lies between 0 and 500.
constexpr std::string_view kVmHasConfirmedStart =
    "WITH first_statuses AS ( SELECT status_id, progress FROM vm.status_history WHERE vm_id = $1 ORDER BY ts "
    "LIMIT 500 ) SELECT count(first_statuses.status_id) AS cnt FROM first_statuses WHERE status_id = 1 AND "
    "progress = 100";

Result<std::int64_t, DbError> vm_has_confirmed_start(Tx& tx, VmId vm_id) {
  auto rows = tx.query(kVmHasConfirmedStart, vm_id);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return 0;
  auto text = row->raw("cnt");
  std::int64_t count = 0;
  // A count that cannot be read gives 0 and not an error; only a failed query is reported as one.
  if (!text || !db::detail::decode<std::int64_t>(*text, count)) return 0;
  return count;
}

// Progress is not tested, so a history row with the status at any progress is enough.
constexpr std::string_view kVmHistoryHasStatus =
    "SELECT EXISTS( SELECT 1 FROM vm.status_history WHERE vm_id = $1 AND status_id = $2 ) AS confirmed";

Result<bool, DbError> vm_history_has_status(Tx& tx, VmId vm_id, std::int32_t status_id) {
  auto rows = tx.query(kVmHistoryHasStatus, vm_id, status_id);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return false;
  auto text = row->raw("confirmed");
  bool confirmed = false;
  if (!text || !db::detail::decode<bool>(*text, confirmed)) return false;
  return confirmed;
}

// Status 7 ($4) counts only while the VM has no root dataset.
constexpr std::string_view kFetchTransientStatusRows =
    "SELECT sm.vm_id, sm.status_id, sm.ts, (m.root_dataset IS NOT NULL) AS create_confirmed FROM vm.status_map sm "
    "JOIN vm.machine m ON m.id = sm.vm_id WHERE sm.vm_id >= $1 AND sm.status_id IN ($2, $3, $4, $5, $6, $7, $8, $9) "
    "AND (sm.status_id <> $4 OR m.root_dataset IS NULL) ORDER BY sm.ts LIMIT $10";

Result<std::vector<VmTransientStatusRow>, DbError> fetch_transient_status_rows(Tx& tx, std::int64_t limit) {
  return decoding([&]() -> Result<std::vector<VmTransientStatusRow>, DbError> {
    // The order of the arguments matters: 7 must stay third in the status list to bind to $4,
    // which the root_dataset condition names. Rows with status 7 thus always carry
    // create_confirmed false.
    auto rows = tx.query(kFetchTransientStatusRows, kFirstUserVmId, 2, 5, 7, 8, 12, 14, 18, kStatusImport, limit);
    if (!rows) return unexpected(rows.error());
    std::vector<VmTransientStatusRow> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      out.push_back(VmTransientStatusRow{row.get<std::int32_t>("vm_id"), row.get<std::int32_t>("status_id"),
                                         row.get<TimestampTz>("ts"), row.get<bool>("create_confirmed")});
    }
    return out;
  });
}

constexpr std::string_view kFailTransientStatus =
    "UPDATE vm.status_map SET status_id = $1, progress = 100, ts = now(), observed_at = now() "
    "WHERE vm_id = $2 AND status_id = $3";

// Meant to work on a status read earlier, for example by fetch_transient_status_rows: if the row
// has changed status since, the WHERE matches nothing and the newer status stays.
Result<bool, DbError> fail_transient_status(Tx& tx, VmId vm_id, std::int32_t failed_status,
                                            std::int32_t expected_current) {
  if (vm_id < kFirstUserVmId) return false;
  auto r = tx.execute(kFailTransientStatus, failed_status, vm_id, expected_current);
  if (!r) return unexpected(r.error());
  if (r->affected_rows() == 0) return false;
  insert_history(tx, vm_id, kHistoryInsertFailed, vm_id, failed_status);
  return true;
}

}  // namespace ndd::db::entities::vm
