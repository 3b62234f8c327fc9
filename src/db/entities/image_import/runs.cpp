/*
 * Keeps a record of who runs each import beside the profile it fills, and guards the later writes
 * with SQL conditions. An enqueue records the run with epoch 0, the owner claims it under a number
 * from next_import_epoch, and the merge and failure writes then match on that rpc_id and epoch, so
 * a run that was replaced changes nothing. A refused claim or profile write is not an error: it
 * comes back as false or zero rows. touched_at is the sign of life that the recovery and lookup
 * queries compare with a time limit.
 */
#include "db/entities/image_import/runs.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::image_import {

namespace {

// An owner's first call inserts 1 and later calls return 2, 3 and so on. Increment and read are
// one statement, so concurrent calls for one owner wait on the row and get different numbers.
constexpr std::string_view kNextEpoch =
    "INSERT INTO vm.image_import_epoch (owner, last_epoch) VALUES ($1, 1) ON CONFLICT (owner) DO UPDATE SET "
    "last_epoch = vm.image_import_epoch.last_epoch + 1 RETURNING last_epoch";

// Replaces whatever run the profile had, without conditions. Epoch 0 is below every number
// kNextEpoch hands out, so writes that carry an earlier claim's epoch stop matching.
constexpr std::string_view kRecordRun =
    "INSERT INTO vm.image_import_run (os_profile_id, rpc_id, owner, epoch, touched_at) VALUES ($1, $2, $3, 0, now()) "
    "ON CONFLICT (os_profile_id) DO UPDATE SET rpc_id = EXCLUDED.rpc_id, owner = EXCLUDED.owner, epoch = 0, "
    "touched_at = now()";

// A run row of another import (a later one, which took the profile over) is left as it is.
constexpr std::string_view kClaimRun =
    "INSERT INTO vm.image_import_run (os_profile_id, rpc_id, owner, epoch, touched_at) "
    "SELECT p.id, $2, $3, $4, now() FROM vm.os_profile p WHERE p.id = $1 AND p.state = 'importing' "
    "ON CONFLICT (os_profile_id) DO UPDATE SET rpc_id = EXCLUDED.rpc_id, owner = EXCLUDED.owner, "
    "epoch = EXCLUDED.epoch, touched_at = now() WHERE vm.image_import_run.rpc_id = EXCLUDED.rpc_id";

// Runs of settled profiles are skipped, so their touched_at stands still and grows old.
constexpr std::string_view kTouchOwnerRuns =
    "UPDATE vm.image_import_run r SET touched_at = now() FROM vm.os_profile p "
    "WHERE r.owner = $1 AND p.id = r.os_profile_id AND p.state = 'importing'";

// Every new value is computed from the row as it was before the update.
constexpr std::string_view kPersistProgress = R"(
WITH touched AS (UPDATE vm.image_import_run SET touched_at = now() WHERE os_profile_id = $1)
UPDATE vm.os_profile p SET
  progress_pct = CASE WHEN $2::integer IS NULL THEN p.progress_pct
                      ELSE GREATEST(COALESCE(p.progress_pct, 0), $2::integer)::smallint END,
  download_bytes_done = CASE WHEN $3::bigint IS NULL THEN p.download_bytes_done
                             ELSE GREATEST(COALESCE(p.download_bytes_done, 0), $3::bigint) END,
  per_pool_status = COALESCE((
    SELECT jsonb_object_agg(e.key, CASE WHEN $4::jsonb ? e.key
        THEN e.value || jsonb_build_object('progress_pct',
               GREATEST(COALESCE((e.value->>'progress_pct')::int, 0), ($4::jsonb->>e.key)::int))
        ELSE e.value END)
    FROM jsonb_each(COALESCE(p.per_pool_status, '{}'::jsonb)) AS e), '{}'::jsonb)
WHERE p.id = $1 AND p.state = 'importing'
)";

// cur merges the new entry and locks the profile row, so that pools reporting together go one
// after the other. agg then counts the merged entries, leaving out keys that begin with "_". With
// two active pools and one failed, the state is partial_active and the percentage round(100 * 2 /
// 3) = 67. IS DISTINCT FROM also counts an entry without a status as not active, the LEFT JOIN
// keeps the row when there are no entries, and GREATEST(..., 1) avoids a division by zero. Without
// $3 only per_pool_status changes.
constexpr std::string_view kMergePoolStatus = R"(
WITH cur AS (
  SELECT p.id, COALESCE(p.per_pool_status, '{}'::jsonb) || $2::jsonb AS merged
  FROM vm.os_profile p
  WHERE p.id = $1 AND p.state = 'importing'
    AND EXISTS (SELECT 1 FROM vm.image_import_run r WHERE r.os_profile_id = p.id AND r.rpc_id = $4 AND r.epoch = $5)
  FOR UPDATE OF p),
agg AS (
  SELECT cur.id,
         CASE WHEN count(e.key) FILTER (WHERE left(e.key, 1) <> '_' AND e.value->>'status' IS DISTINCT FROM 'active') = 0
                THEN 'active'
              WHEN count(e.key) FILTER (WHERE left(e.key, 1) <> '_' AND e.value->>'status' = 'active') > 0
                THEN 'partial_active'
              ELSE 'failed' END AS state,
         round(100.0 * count(e.key) FILTER (WHERE left(e.key, 1) <> '_' AND e.value->>'status' = 'active')
               / GREATEST(count(e.key) FILTER (WHERE left(e.key, 1) <> '_'), 1))::int AS active_pct
  FROM cur LEFT JOIN LATERAL jsonb_each(cur.merged) AS e ON true
  GROUP BY cur.id)
UPDATE vm.os_profile p SET
  per_pool_status = cur.merged,
  state = CASE WHEN $3 THEN agg.state ELSE p.state END,
  progress_pct = CASE WHEN $3 THEN GREATEST(COALESCE(p.progress_pct, 0), agg.active_pct)::smallint ELSE p.progress_pct END,
  fail_reason = CASE WHEN $3 AND agg.state = 'failed' AND p.fail_reason IS NULL THEN 'distribution_failed'
                     ELSE p.fail_reason END
FROM cur, agg
WHERE p.id = cur.id AND agg.id = cur.id
)";

// Only pending entries are rewritten, and || keeps their other members; active or already failed
// pools stay as they are. jsonb_object_agg over no entries gives NULL, hence the COALESCE to an
// empty object. The EXISTS stops a replaced run from failing its successor's import.
constexpr std::string_view kFailImporting =
    "UPDATE vm.os_profile p SET state = 'failed', fail_reason = $2, fail_error = $3, per_pool_status = ( SELECT "
    "COALESCE(jsonb_object_agg(e.key, CASE WHEN e.value->>'status' = 'pending' THEN e.value || "
    "'{\"status\":\"failed\",\"reason\":\"not_distributed\"}'::jsonb ELSE e.value END), '{}'::jsonb) FROM "
    "jsonb_each(COALESCE(p.per_pool_status, '{}'::jsonb)) e ) WHERE p.id = $1 AND p.state = 'importing' "
    "AND EXISTS (SELECT 1 FROM vm.image_import_run r WHERE r.os_profile_id = p.id AND r.rpc_id = $4 AND r.epoch = $5)";

// Every new value is computed from the row as it was before the update.
constexpr std::string_view kSettleUnrun = R"(
UPDATE vm.os_profile p SET
  state = CASE WHEN o.has_active THEN 'partial_active' ELSE 'failed' END,
  fail_reason = CASE WHEN o.has_active THEN p.fail_reason ELSE $2 END,
  fail_error = CASE WHEN o.has_active THEN p.fail_error ELSE $3 END,
  per_pool_status = COALESCE((
    SELECT jsonb_object_agg(e.key, CASE WHEN e.value->>'status' = 'pending'
                                        THEN e.value || '{"status":"failed","reason":"not_distributed"}'::jsonb
                                        ELSE e.value END)
    FROM jsonb_each(COALESCE(p.per_pool_status, '{}'::jsonb)) AS e), '{}'::jsonb)
FROM (SELECT id, EXISTS (SELECT 1 FROM jsonb_each(COALESCE(per_pool_status, '{}'::jsonb)) AS a
                         WHERE a.value->>'status' = 'active') AS has_active
      FROM vm.os_profile) AS o
WHERE o.id = p.id AND p.id::text = $1 AND p.state = 'importing'
)";

constexpr std::string_view kOutcome = "SELECT state, fail_reason, fail_error FROM vm.os_profile WHERE id = $1";

// The LEFT JOIN keeps profiles that have no run row. The owner's own runs qualify whatever their
// age, so this must not be called while that owner is still working on imports. touched_at is both
// written and compared with the database's now(), so the clocks of the calling hosts do not
// matter.
constexpr std::string_view kRecoverable =
    "SELECT p.id::text AS id FROM vm.os_profile p LEFT JOIN vm.image_import_run r ON r.os_profile_id = p.id "
    "WHERE p.state = 'importing' AND (r.os_profile_id IS NULL OR r.owner = $1 "
    "OR r.touched_at < now() - make_interval(secs => $2::double precision))";

// Should several profiles carry the rpc_id, the run touched last wins. abandoned looks at age
// alone, and a settled run ages too because touch_owner_runs skips it, so it has to be read
// together with importing.
constexpr std::string_view kRunByRpc =
    "SELECT r.owner, r.epoch, p.state = 'importing' AS importing, "
    "r.touched_at < now() - make_interval(secs => $2::double precision) AS abandoned "
    "FROM vm.image_import_run r JOIN vm.os_profile p ON p.id = r.os_profile_id WHERE r.rpc_id = $1 "
    "ORDER BY r.touched_at DESC LIMIT 1";

}  // namespace

Result<std::int64_t, DbError> next_import_epoch(Tx& tx, const std::string& owner) {
  return decoding([&]() -> Result<std::int64_t, DbError> {
    auto rows = tx.execute(kNextEpoch, owner);
    if (!rows) return unexpected(rows.error());
    // The conflict branch has no WHERE, so a successful statement returns exactly one row and
    // first() needs no test.
    return rows->first()->get<std::int64_t>("last_epoch");
  });
}

Result<void, DbError> record_import_run(Tx& tx, const core::Uuid& profile_id, const std::string& rpc_id,
                                        const std::string& owner) {
  auto r = tx.execute(kRecordRun, profile_id, rpc_id, owner);
  if (!r) return unexpected(r.error());
  return {};
}

// Two conditions can leave zero rows: the SELECT finds no importing profile to insert for, or the
// conflict's WHERE meets a different rpc_id. A profile without a run row gets one here, and
// claiming again with the same rpc_id just replaces the owner and epoch.
Result<bool, DbError> claim_import_run(Tx& tx, const core::Uuid& profile_id, const std::string& rpc_id,
                                       const std::string& owner, std::int64_t epoch) {
  auto r = tx.execute(kClaimRun, profile_id, rpc_id, owner, epoch);
  if (!r) return unexpected(r.error());
  return r->affected_rows() > 0;
}

Result<void, DbError> touch_owner_runs(Tx& tx, const std::string& owner) {
  auto r = tx.execute(kTouchOwnerRuns, owner);
  if (!r) return unexpected(r.error());
  return {};
}

// An absent argument leaves its column alone; otherwise the larger value wins, so a stored 40
// stays 40 when 35 arrives and becomes 55 when 55 does. pools_progress maps a pool key to a plain
// percentage, not to an entry object. The touched CTE runs although nothing reads it, and it
// refreshes the run even when the profile is no longer importing; the returned count covers the
// profile update alone.
Result<std::uint64_t, DbError> persist_import_progress(Tx& tx, const core::Uuid& profile_id,
                                                       std::optional<std::int32_t> progress_pct,
                                                       std::optional<std::int64_t> bytes_done,
                                                       const nlohmann::json& pools_progress) {
  auto r = tx.execute(kPersistProgress, profile_id, progress_pct, bytes_done, pools_progress);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// Pass finalize only with the last pool's entry: it moves the profile out of 'importing', after
// which further merges match no row. A fail_reason that is already set is kept.
Result<std::uint64_t, DbError> merge_import_pool_status(Tx& tx, const core::Uuid& profile_id,
                                                        const nlohmann::json& pool_entry, bool finalize,
                                                        const std::string& rpc_id, std::int64_t epoch) {
  auto r = tx.execute(kMergePoolStatus, profile_id, pool_entry, finalize, rpc_id, epoch);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

Result<std::uint64_t, DbError> fail_importing_profile(Tx& tx, const core::Uuid& profile_id, const std::string& reason,
                                                      const std::optional<std::string>& error, const std::string& rpc_id,
                                                      std::int64_t epoch) {
  auto r = tx.execute(kFailImporting, profile_id, reason, error, rpc_id, epoch);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// Does not look at the run row, since it is meant for imports without a live run. With one active
// and one pending pool the profile becomes partial_active and the pending entry failed; with no
// active pool it becomes failed. The id is compared as text, so a string that is no UUID matches
// nothing instead of raising a database error.
Result<std::uint64_t, DbError> settle_unrun_import(Tx& tx, const std::string& profile_id, const std::string& reason,
                                                   const std::optional<std::string>& error) {
  auto r = tx.exec(kSettleUnrun, profile_id, reason, error);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// Empty when the profile row does not exist; a state without a reason or error leaves those
// members absent.
Result<std::optional<ImportOutcomeRow>, DbError> fetch_import_outcome(Tx& tx, const core::Uuid& profile_id) {
  return decoding([&]() -> Result<std::optional<ImportOutcomeRow>, DbError> {
    auto rows = tx.query(kOutcome, profile_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return ImportOutcomeRow{row->get<std::string>("state"), row->get<std::optional<std::string>>("fail_reason"),
                            row->get<std::optional<std::string>>("fail_error")};
  });
}

Result<std::vector<std::string>, DbError> fetch_recoverable_imports(Tx& tx, const std::string& owner,
                                                                    std::int64_t abandoned_after_secs) {
  return decoding([&]() -> Result<std::vector<std::string>, DbError> {
    auto rows = tx.query(kRecoverable, owner, abandoned_after_secs);
    if (!rows) return unexpected(rows.error());
    std::vector<std::string> out;
    // The ids stay text, the form settle_unrun_import takes.
    for (const auto& row : *rows) out.push_back(row.get<std::string>("id"));
    return out;
  });
}

Result<std::optional<ImportRunOwner>, DbError> fetch_import_run_by_rpc(Tx& tx, const std::string& rpc_id,
                                                                       std::int64_t abandoned_after_secs) {
  return decoding([&]() -> Result<std::optional<ImportRunOwner>, DbError> {
    auto rows = tx.query(kRunByRpc, rpc_id, abandoned_after_secs);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return ImportRunOwner{row->get<std::string>("owner"), row->get<std::int64_t>("epoch"), row->get<bool>("importing"),
                          row->get<bool>("abandoned")};
  });
}

}  // namespace ndd::db::entities::image_import
